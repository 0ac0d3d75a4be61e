#include "app/AppShell.h"
#include "app/StartupTask.h"
#include "support/GuiFixture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QPromise>
#include <QWidget>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using State = RuleUpdater::State;

bool waitUntil(const std::function<bool()>& done, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Records each step by name; the two awaited steps end only when the test says so.
struct FakeSteps {
    QStringList calls;
    bool welcomeShown = false;
    std::optional<bool> showWelcome;
    State ruleState = State::idle();
    std::shared_ptr<QPromise<State>> check = std::make_shared<QPromise<State>>();
    std::shared_ptr<QPromise<void>> promotions = std::make_shared<QPromise<void>>();

    StartupSteps steps()
    {
        StartupSteps s;
        s.welcomeShown = [this] { return welcomeShown; };
        s.setShowWelcome = [this](bool show) {
            calls << QStringLiteral("welcome=%1").arg(show);
            showWelcome = show;
        };
        s.refreshPermissions = [this] { calls << "permissions"; };
        s.recordDailyDiskSnapshot = [this] { calls << "reading"; };
        s.checkRulesIfDue = [this] {
            calls << "check";
            check->start();
            return check->future();
        };
        s.ruleState = [this] { return ruleState; };
        s.reloadRules = [this] { calls << "reload"; };
        s.refreshPromotions = [this] {
            calls << "promotions";
            promotions->start();
            return promotions->future();
        };
        s.sendHeartbeatIfDue = [this] { calls << "heartbeat"; };
        return s;
    }
};

TEST(StartupTask, RunsItsStepsInOrderAndWaitsForTheRuleCheckAndPromotions)
{
    const struct {
        const char* name;
        bool welcomeShown;
        State stateAfterCheck;
        QStringList expected;
    } cases[] = {
        {"first launch, new rules",
         false,
         State::updated("2.0.0.0"),
         {"welcome=1", "permissions", "reading", "check", "reload", "promotions", "heartbeat"}},
        {"up to date",
         true,
         State::upToDate("1.0.0.0"),
         {"welcome=0", "permissions", "reading", "check", "promotions", "heartbeat"}},
        {"not due", true, State::idle(), {"welcome=0", "permissions", "reading", "check", "promotions", "heartbeat"}},
        {"check failed",
         true,
         State::failed("404"),
         {"welcome=0", "permissions", "reading", "check", "promotions", "heartbeat"}},
    };
    for (const auto& c : cases) {
        FakeSteps fake;
        fake.welcomeShown = c.welcomeShown;
        QObject window;
        bool finished = false;
        startupTask(fake.steps(), &window, [&] { finished = true; });
        EXPECT_EQ(fake.calls, (QStringList{c.expected.mid(0, 4)})) << c.name << ": nothing runs before the check ends";
        fake.ruleState = c.stateAfterCheck;
        fake.check->addResult(c.stateAfterCheck);
        fake.check->finish();
        ASSERT_TRUE(waitUntil([&] { return fake.calls.contains("promotions"); })) << c.name;
        QCoreApplication::processEvents();
        EXPECT_FALSE(fake.calls.contains("heartbeat")) << c.name << ": the heartbeat waits for the promotions";
        fake.promotions->finish();
        ASSERT_TRUE(waitUntil([&] { return finished; })) << c.name;
        EXPECT_EQ(fake.calls, c.expected) << c.name;
    }
}

TEST(StartupTask, StopsWhenTheWindowGoesAndActivationRefreshesPermissionsThenTheReading)
{
    FakeSteps fake;
    auto window = std::make_unique<QObject>();
    startupTask(fake.steps(), window.get());
    window.reset();
    fake.ruleState = State::updated("2");
    fake.check->addResult(fake.ruleState);
    fake.check->finish();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(fake.calls, (QStringList{"welcome=1", "permissions", "reading", "check"}));

    FakeSteps active;
    handleDidBecomeActive(active.steps());
    EXPECT_EQ(active.calls, (QStringList{"permissions", "reading"}));
}

TEST(StartupTask, DailyReadingOnActivationIsOncePerDayAndOnlyWhenEnabled)
{
    const struct {
        const char* name;
        std::optional<bool> enabled;
        qsizetype readings;
    } cases[] = {{"enabled", true, 1}, {"key absent", std::nullopt, 0}, {"disabled", false, 0}};
    for (const auto& c : cases) {
        test::GuiFixture f;
        f.disk = HistoryDiskReading{1000, 2000, 5000};
        if (c.enabled)
            f.defaults.set(HistoryStore::dailyDiskSnapshotEnabledKey, *c.enabled);
        AppContext context(f.contextConfiguration());
        const StartupSteps steps = context.startupSteps();
        handleDidBecomeActive(steps);
        handleDidBecomeActive(steps);
        EXPECT_EQ(context.history().dailyDiskSnapshots().size(), c.readings) << c.name;
    }
}

TEST(StartupTask, TheShellStartsItOnceWithTheMainWindowAndShowsTheWelcomeUntilItWasCompleted)
{
    for (const bool completed : {false, true}) {
        test::GuiFixture f;
        if (completed)
            f.defaults.set(QStringLiteral("welcome.hasShown"), true);
        AppShell::Configuration configuration;
        configuration.context = f.contextConfiguration();
        configuration.systemScheme = [] { return std::nullopt; };
        AppShell shell(std::move(configuration));
        int finished = 0;
        QObject::connect(&shell, &AppShell::startupFinished, [&] { ++finished; });
        ContentView* window = shell.showMain();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(shell.context().showWelcome(), !completed);
        EXPECT_EQ(shell.showMain(), window) << "the open window is raised, not made again";
        EXPECT_TRUE(waitUntil([&] { return finished == 1; }, 20000));
        QCoreApplication::processEvents();
        EXPECT_EQ(finished, 1);
        EXPECT_EQ(shell.context().ruleUpdater().state().kind, State::Kind::failed)
            << "the rule check ran against the unreachable host";
        window->close();
    }
}

}  // namespace
}  // namespace tarnwick
