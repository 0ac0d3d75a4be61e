#include "app/MenuBarPanelView.h"

#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/system/PlatformInfo.h"
#include "scan/SizeAccountant.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Phase = CycleProgress::Phase;

TEST(MenuBarPanelTest, UsedPercentAndUsedBytes)
{
    struct Case {
        qint64 total, available;
        int percent;
        qint64 used;
    };
    const QList<Case> cases = {
        {1000, 875, 13, 125},                                          // 12.5 % rounds up
        {1000, 4, 100, 996},                                           // 99.6 %
        {1000, 5, 100, 995},                                           // 99.5 %
        {1000, 996, 0, 4},                                             // 0.4 %
        {0, 0, 0, 0},                                                  // unreadable total
        {0, 500, 0, 0},       {-5, 3, 0, 0},      {1000, 2000, 0, 0},  // available above total
        {1000, 0, 100, 1000}, {1000, 1000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.available));
        EXPECT_EQ(usedPercent({c.total, c.available}), c.percent);
        EXPECT_EQ(usedBytes({c.total, c.available}), c.used);
    }
}

class MenuBarPanelViewTest : public ::testing::Test {
public:
    MemoryDefaults defaults;
    FakePlatformInfo platform;
    std::unique_ptr<LanguageStore> language;
    DiskFigures figures{100'000'000'000, 25'000'000'000};
    int reads = 0;
    QStringList calls;
    bool mainWindowExists = false;
    QWidget* watched = nullptr;  // a call made after this panel hid is marked

    void SetUp() override
    {
        platform.languages = {"en-US"};
        LanguageStore::Configuration c;
        c.defaults = &defaults;
        c.platform = &platform;
        language = std::make_unique<LanguageStore>(c);
    }

    MenuBarPanelView::Configuration configuration()
    {
        MenuBarPanelView::Configuration c;
        c.language = language.get();
        c.figures = [this] {
            ++reads;
            return figures;
        };
        auto record = [this](const QString& name) { return [this, name] { calls << name + hiddenMark(); }; };
        c.actions.showMainWindow = [this] {
            calls << "showMainWindow" + hiddenMark();
            return mainWindowExists;
        };
        c.actions.openMainWindow = record("openMain");
        c.actions.activate = record("activate");
        c.actions.startScan = record("startScan");
        c.actions.openHistory = record("history");
        c.actions.openSettings = record("settings");
        c.actions.checkForUpdates = record("checkForUpdates");
        c.actions.quit = record("quit");
        return c;
    }

    QString hiddenMark() const { return watched && !watched->isVisible() ? " after hiding" : ""; }

    template <typename T>
    static T* child(QWidget& panel, const char* name)
    {
        T* found = panel.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
};

TEST_F(MenuBarPanelViewTest, FiguresAndTexts)
{
    struct Case {
        DiskFigures figures;
        QString free, used, percent;
    };
    const QList<Case> cases = {
        {{100'000'000'000, 25'000'000'000}, "25.0 GB", "75.0 GB used", "75%"},
        {{0, 0}, "0.0 MB", "0.0 MB used", "0%"},
        {{1000, 2000}, SizeAccountant::format(2000).text(), "0.0 MB used", "0%"},
    };
    for (const Case& c : cases) {
        figures = c.figures;
        MenuBarPanelView panel(configuration());
        SCOPED_TRACE(c.free.toStdString());
        EXPECT_EQ(panel.width(), 240);
        EXPECT_EQ(child<QLabel>(panel, "mb.free")->text(), c.free);
        EXPECT_EQ(child<QLabel>(panel, "mb.used")->text(), c.used);
        EXPECT_EQ(child<QLabel>(panel, "mb.percent")->text(), c.percent);
        EXPECT_EQ(child<QWidget>(panel, "mb.usageBar")->accessibleName(), c.percent);
        EXPECT_EQ(child<QLabel>(panel, "mb.title")->text(), "Tarnwick");
        EXPECT_EQ(child<QAbstractButton>(panel, "mb.history")->text(), language->bundle().text("history.title"));
        EXPECT_EQ(child<QAbstractButton>(panel, "mb.quit")->text(), language->bundle().text("menu.quit"));
    }
}

TEST_F(MenuBarPanelViewTest, StatusBoxAndScanButtonPerPhase)
{
    struct Case {
        CycleProgress progress;
        bool box, bar, scan;
        QString status;
        int value, maximum;
    };
    const QList<Case> cases = {
        {{Phase::home}, false, false, true, {}, 0, 0},
        {{Phase::scanning, 0, 0}, true, false, false, "mb.status.scanning", 0, 0},
        {{Phase::scanning, 8, 3}, true, true, false, "mb.status.scanning", 3, 8},
        {{Phase::cleaning, 0, 0, 5, 2}, true, true, false, "mb.status.cleaning", 2, 5},
        {{Phase::cleaning, 0, 0, 0, 0}, true, false, false, "mb.status.cleaning", 0, 0},
        {{Phase::results, 8, 8}, false, false, false, {}, 0, 0},
        {{Phase::done}, false, false, false, {}, 0, 0},
    };
    MenuBarPanelView panel(configuration());
    panel.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.progress.phase));
        panel.setProgress(c.progress);
        EXPECT_EQ(child<QWidget>(panel, "mb.status")->isVisible(), c.box);
        EXPECT_EQ(child<QWidget>(panel, "mb.scan")->isVisible(), c.scan);
        auto* bar = child<QProgressBar>(panel, "mb.status.bar");
        EXPECT_EQ(bar->isVisible(), c.bar);
        if (c.box) {
            EXPECT_EQ(child<QLabel>(panel, "mb.status.text")->text(), language->bundle().text(c.status));
        }
        if (c.bar) {
            EXPECT_EQ(bar->value(), c.value);
            EXPECT_EQ(bar->maximum(), c.maximum);
        }
    }
}

TEST_F(MenuBarPanelViewTest, CommandsRunInOrderAndCloseThePanel)
{
    struct Case {
        const char* button;
        bool mainWindowExists;
        QStringList calls;
        bool hides;
    };
    const QList<Case> cases = {
        {"mb.scan", false, {"showMainWindow", "openMain", "activate", "startScan"}, true},
        {"mb.scan", true, {"showMainWindow", "startScan"}, true},
        {"mb.openMain", false, {"showMainWindow", "openMain", "activate"}, true},
        {"mb.openMain", true, {"showMainWindow"}, true},
        {"mb.history", false, {"history"}, true},
        {"mb.settings", false, {"settings"}, true},
        {"mb.checkUpdates", false, {"checkForUpdates"}, true},
        {"mb.quit", false, {"quit"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + (c.mainWindowExists ? " with main" : ""));
        calls.clear();
        mainWindowExists = c.mainWindowExists;
        MenuBarPanelView panel(configuration());
        panel.show();
        watched = &panel;
        child<QAbstractButton>(panel, c.button)->click();
        watched = nullptr;
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(panel.isVisible(), !c.hides);
    }
}

TEST_F(MenuBarPanelViewTest, TimerReadsTheFiguresAgain)
{
    auto c = configuration();
    MenuBarPanelView standard(c);
    EXPECT_EQ(standard.refreshTimer()->interval(), 30000);
    EXPECT_TRUE(standard.refreshTimer()->isActive());

    c.refreshInterval = std::chrono::milliseconds(20);
    MenuBarPanelView panel(c);
    figures = {1000, 500};
    const int before = reads;
    QDeadlineTimer deadline(10000);
    while (child<QLabel>(panel, "mb.percent")->text() != "50%" && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(child<QLabel>(panel, "mb.percent")->text(), "50%");
    EXPECT_GT(reads, before);
}

}  // namespace
}  // namespace tarnwick
