#include "app/AppContext.h"
#include "app/StartupTask.h"
#include "core/Integrity.h"
#include "platform/data/Crypto.h"
#include "rules/RuleSetJson.h"
#include "support/GuiFixture.h"
#include "support/LoopbackHttpsServer.h"
#include "support/TestKeys.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using State = RuleUpdater::State;

// The start-up task with the real rule updater against a local HTTPS server.
TEST(StartupRules, OnlyANewlyInstalledRuleSetReloadsTheRulesAndTheLaterStepsAlwaysRun)
{
    test::LoopbackHttpsServer server;
    ASSERT_TRUE(server.isRunning()) << server.startError().toStdString();
    test::TestKeys keys;
    const QByteArray newer = test::validRuleSet("1.1");
    const auto publish = [&](const QString& version) {
        const QJsonObject manifest{
            {"version", version},
            {"rollout", 100},
            {"files", QJsonObject{{"rules", QJsonObject{{"name", "rules-b.json"},
                                                        {"sha256", SHA256Digest{sha256(newer)}.hexString()},
                                                        {"size", newer.size()}}}}},
            {"sig", keys.signBase64(newer)}};
        server.serve("/cleanup/rules/manifest.json", test::bytesOf(manifest));
        server.serve("/cleanup/rules/rules-b.json", newer);
    };
    const struct {
        const char* name;
        std::function<void(MemoryDefaults&)> prepare;
        State::Kind expected;
        int reloads;
    } cases[] = {
        {"new signed rule set", [&](MemoryDefaults&) { publish("1.1"); }, State::Kind::updated, 1},
        {"up to date", [&](MemoryDefaults&) { publish("1.0"); }, State::Kind::upToDate, 0},
        {"not due",
         [&](MemoryDefaults& d) {
             publish("1.1");
             d.set(RuleUpdater::lastCheckKey, QDateTime::currentDateTimeUtc().addSecs(-60));
         },
         State::Kind::idle, 0},
        {"manifest missing", [&](MemoryDefaults&) { server.serveStatus("/cleanup/rules/manifest.json", 404); },
         State::Kind::failed, 0},
    };
    for (const auto& c : cases) {
        test::GuiFixture f;
        c.prepare(f.defaults);
        AppContext::Configuration configuration = f.contextConfiguration();
        configuration.rules.webHost = server.baseURL();
        configuration.rules.sslConfiguration = server.clientConfiguration();
        configuration.rules.store.publicKeyBase64 = keys.publicKeyBase64();
        configuration.rules.store.baselinePath = f.home.root() + "/no-baseline.json";
        configuration.rules.activeVersion = QStringLiteral("1.0");
        configuration.rules.appVersion = QStringLiteral("1.0.0");
        int loads = 0;
        configuration.rulesLoader = [&loads] {
            ++loads;
            return CleanupRuleSet{};
        };
        AppContext context(configuration);
        const int loadsAtStart = loads;
        f.cleanupState.update([](CleanupState& next) { next.phase = CleanupStore::Phase::results; });

        StartupSteps steps = context.startupSteps();
        QStringList later;
        const auto promotions = steps.refreshPromotions;
        steps.refreshPromotions = [&later, promotions] {
            later << "promotions";
            return promotions();
        };
        steps.sendHeartbeatIfDue = [&later] { later << "heartbeat"; };
        bool finished = false;
        QObject window;
        startupTask(steps, &window, [&] { finished = true; });
        QDeadlineTimer deadline(30000);
        while (!finished && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(finished) << c.name;
        EXPECT_EQ(context.ruleUpdater().state().kind, c.expected) << c.name;
        EXPECT_EQ(loads - loadsAtStart, c.reloads) << c.name;
        // A reload returns the cycle to its home screen; otherwise the results stay.
        EXPECT_EQ(context.cleanup().state().phase, c.reloads ? CleanupStore::Phase::home : CleanupStore::Phase::results)
            << c.name;
        EXPECT_EQ(later, (QStringList{"promotions", "heartbeat"})) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick
