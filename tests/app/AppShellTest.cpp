#include "app/AppShell.h"
#include "app/CycleProgress.h"
#include "app/MenuBarExtra.h"
#include "app/MenuBarPanelView.h"
#include "app/WelcomeView.h"
#include "support/GuiFixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using Phase = CleanupStore::Phase;

class AppShellTest : public ::testing::Test {
public:
    test::GuiFixture f;
    int updateChecks = 0;
    std::unique_ptr<AppShell> shell;

    void make(bool runStartup, bool tray = false)
    {
        AppShell::Configuration c;
        c.context = f.contextConfiguration();
        c.runStartup = runStartup;
        c.systemScheme = [] { return std::nullopt; };
        c.trayAvailable = [tray] { return tray; };
        c.checkForUpdates = [this] { ++updateChecks; };
        shell = std::make_unique<AppShell>(std::move(c));
    }
    void TearDown() override
    {
        shell.reset();
        for (QWidget* top : QApplication::topLevelWidgets()) top->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(AppShellTest, TheWelcomeSheetCoversTheMainWindowUntilStarted)
{
    make(true);
    ContentView* window = shell->showMain();
    auto* sheet = window->findChild<WelcomeView*>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(shell->context().showWelcome());
    auto* start = sheet->findChild<QAbstractButton*>(QStringLiteral("welcome.start"));
    ASSERT_NE(start, nullptr);
    QTest::mouseClick(start, Qt::LeftButton);
    EXPECT_FALSE(shell->context().showWelcome());
    EXPECT_TRUE(f.defaults.boolValue(WelcomeView::hasShownKey));
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The next main window, like the next launch, shows none.
    ContentView* again = shell->showMain();
    EXPECT_EQ(again->findChild<WelcomeView*>(), nullptr);
    EXPECT_FALSE(shell->context().showWelcome());
}

TEST_F(AppShellTest, MenusAndThePanelFollowTheCycle)
{
    make(false, true);
    ContentView* window = shell->showMain();
    AppMenuCommands* menus = shell->menuCommands();
    ASSERT_NE(menus, nullptr);
    EXPECT_EQ(menus->parent(), window->menuBar());
    QAction* scan = menus->action(QStringLiteral("menu.scan"));
    QAction* selectAll = menus->action(QStringLiteral("menu.selectAll"));
    ASSERT_TRUE(scan && selectAll);
    const struct {
        Phase phase;
        bool scanEnabled, selectEnabled;
    } cases[] = {{Phase::home, true, false}, {Phase::scanning, false, false}, {Phase::results, false, true},
                 {Phase::cleaning, false, false}, {Phase::done, false, false}};
    CleanupStore& store = shell->context().cleanup();
    for (const auto& c : cases) {
        store.setPhase(c.phase);
        EXPECT_EQ(scan->isEnabled(), c.scanEnabled) << int(c.phase);
        EXPECT_EQ(selectAll->isEnabled(), c.selectEnabled) << int(c.phase);
        EXPECT_EQ(shell->panel()->progress().phase, CycleProgress::Phase(int(c.phase)));
    }
    store.setPhase(Phase::cleaning);
    store.setCleanTotalFiles(5);
    store.setCleanCompletedFiles(2);
    EXPECT_EQ(shell->panel()->progress(), AppShell::progress(store));
    EXPECT_EQ(shell->panel()->progress().cleanCompletedFiles, 2);

    // The tray has its icon and a menu that opens the main window and quits.
    ASSERT_NE(shell->menuBarExtra()->trayIcon(), nullptr);
    QMenu* trayMenu = shell->menuBarExtra()->trayIcon()->contextMenu();
    ASSERT_NE(trayMenu, nullptr);
    ASSERT_EQ(trayMenu->actions().size(), 2);
    EXPECT_EQ(trayMenu->actions()[0]->text(), f.languages->bundle().text(QStringLiteral("mb.openMain")));
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(shell->mainWindow(), nullptr);
    trayMenu->actions()[0]->trigger();
    ASSERT_NE(shell->mainWindow(), nullptr) << "the tray reopens a closed main window";

    // The menus' update check and about item reach the shell's.
    menus = shell->menuCommands();
    menus->action(QStringLiteral("menu.checkUpdates"))->trigger();
    EXPECT_EQ(updateChecks, 1);
    menus->action(QStringLiteral("menu.app.about"))->trigger();
    QWidget* about = shell->windows().window(WindowManager::aboutID);
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
}

TEST_F(AppShellTest, WithoutATrayThereIsNoIconButThePanelStillFollows)
{
    make(false, false);
    EXPECT_EQ(shell->menuBarExtra()->trayIcon(), nullptr);
    shell->context().cleanup().setPhase(Phase::scanning);
    EXPECT_EQ(shell->panel()->progress().phase, CycleProgress::Phase::scanning);
}

}  // namespace
}  // namespace tarnwick
