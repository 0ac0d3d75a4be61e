/*
 * Runs the whole application shell against a fixture and checks it from the outside: windows,
 * menus, tray, panel, keys, quitting and colours. Tests either set the phase directly in the
 * fixture's cleanup state or drive real clicks, keys and scans, then look for widgets by object
 * name. Windows may be deleted through posted events, so tests flush deferred deletions before
 * looking for what replaced them. Tests of quitting run a real event loop with a time limit, and
 * those that loop over cases tear the shell down and build a new one for each pass.
 */
#include "app/AppScreens.h"
#include "app/AppShell.h"
#include "app/CycleProgress.h"
#include "app/MenuBarExtra.h"
#include "app/MenuBarPanelView.h"
#include "app/WelcomeView.h"
#include "app/WindowManager.h"
#include "deepclean/ui/DeepCleanView.h"
#include "core/ui/Theme.h"
#include "support/GuiFixture.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMap>
#include <QMenuBar>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

namespace tarnwick {
namespace {

using Phase = CleanupStore::Phase;

// The fixture is declared before the shell and so outlives it; the shell's configuration comes
// from the fixture, and the update check writes to a member here.
class AppShellTest : public ::testing::Test {
public:
    test::GuiFixture f;
    int updateChecks = 0;
    std::unique_ptr<AppShell> shell;

    // Builds the shell from the fixture. `runStartup` lets the first-run sheet appear, `tray` is
    // the fixed answer to whether a tray exists, and `standard` installs the application's real
    // screens; without it the configuration's own default for screens stays in place.
    void make(bool runStartup, bool tray = false, bool standard = false)
    {
        AppShell::Configuration c;
        if (standard)
            c.makeScreens = &standardScreens;
        c.context = f.contextConfiguration();
        c.runStartup = runStartup;
        // No answer from the system keeps the scheme independent of the desktop the tests run on.
        c.systemScheme = [] { return std::nullopt; };
        c.trayAvailable = [tray] { return tray; };
        c.checkForUpdates = [this] { ++updateChecks; };
        shell = std::make_unique<AppShell>(std::move(c));
    }
    // Also called by hand between passes of a loop, so it must work when run again: resetting an
    // empty shell does nothing. The shell goes first, then any window still open is closed.
    void TearDown() override
    {
        shell.reset();
        for (QWidget* top : QApplication::topLevelWidgets())
            top->close();
        // A plain round of event processing does not deliver deferred deletions posted outside an
        // event loop, so they are sent explicitly. Otherwise closed windows could live on into the
        // next pass or test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

TEST_F(AppShellTest, TheWelcomeSheetCoversTheMainWindowUntilStarted)
{
    // The startup run matters here: with it and no stored flag, the welcome sheet is put over the
    // first main window.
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
    // The old window must be gone before `showMain` is called again, so that the next check looks
    // at a newly built one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // The next main window, like the next launch, shows none.
    ContentView* again = shell->showMain();
    EXPECT_EQ(again->findChild<WelcomeView*>(), nullptr);
    EXPECT_FALSE(shell->context().showWelcome());
}

// The application's own screens in each phase, and the home screen's deep-clean entry opening its window.
TEST_F(AppShellTest, TheStandardScreensFillEveryPhase)
{
    make(false, false, true);
    ContentView* window = shell->showMain();
    // Each row names a control that has to exist in its phase. Home comes first and again last,
    // which also checks the way back from done and leaves the deep-clean entry on screen for the
    // click below.
    const struct {
        Phase phase;
        const char* control;
    } cases[] = {{Phase::home, "home.scan"},      {Phase::scanning, "scan.cancel"}, {Phase::results, "results.view"},
                 {Phase::cleaning, "clean.busy"}, {Phase::done, "done.backHome"},   {Phase::home, "home.deepRelease"}};
    for (const auto& c : cases) {
        f.cleanupState.update([&](CleanupState& next) { next.phase = c.phase; });
        // Removes widgets already due for deletion, so a control cannot be found on a screen that
        // has been replaced.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_NE(window->findChild<QWidget*>(QString::fromLatin1(c.control)), nullptr)
            << ContentView::phaseName(c.phase).toStdString() << ' ' << c.control;
    }
    auto* deep = window->findChild<QWidget*>(QStringLiteral("home.deepRelease"));
    ASSERT_NE(deep, nullptr);
    QTest::mouseClick(deep, Qt::LeftButton);
    auto* opened = window->findChild<DeepCleanView*>();
    ASSERT_NE(opened, nullptr);
    // Window-modal blocks only the main window it belongs to, not the rest of the application.
    EXPECT_EQ(opened->windowModality(), Qt::WindowModal);
    opened->close();
}

// The settings command of the menus and the panel reaches one settings window, raised again when open.
TEST_F(AppShellTest, SettingsOpenOneWindow)
{
    make(false);
    shell->showMain();
    auto* panelSettings = shell->panel()->findChild<QAbstractButton*>(QStringLiteral("mb.settings"));
    ASSERT_NE(panelSettings, nullptr);
    panelSettings->click();
    // Counts visible top-level windows that contain the settings tabs, so a second settings window
    // would be noticed whatever the window manager says about it.
    const auto settingsWindows = [] {
        int n = 0;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->isVisible() && top->findChild<QWidget*>(QStringLiteral("settings.tabs")))
                ++n;
        return n;
    };
    EXPECT_EQ(settingsWindows(), 1);
    shell->windows().open(WindowManager::settingsID);
    EXPECT_EQ(settingsWindows(), 1);
}

TEST_F(AppShellTest, MenusAndThePanelFollowTheCycle)
{
    make(false, true);
    ContentView* window = shell->showMain();
    AppMenuCommands* menus = shell->menuCommands();
    ASSERT_NE(menus, nullptr);
    // The menu commands belong to the window's menu bar and die with it. That is why the pointer
    // is fetched again after the main window has been reopened further down.
    EXPECT_EQ(menus->parent(), window->menuBar());
    QAction* scan = menus->action(QStringLiteral("menu.scan"));
    QAction* selectAll = menus->action(QStringLiteral("menu.selectAll"));
    ASSERT_TRUE(scan && selectAll);
    const struct {
        Phase phase;
        bool scanEnabled, selectEnabled;
    } cases[] = {{Phase::home, true, false},
                 {Phase::scanning, false, false},
                 {Phase::results, false, true},
                 {Phase::cleaning, false, false},
                 {Phase::done, false, false}};
    CleanupStore& store = shell->context().cleanup();
    for (const auto& c : cases) {
        f.cleanupState.update([&](CleanupState& next) { next.phase = c.phase; });
        EXPECT_EQ(scan->isEnabled(), c.scanEnabled) << int(c.phase);
        EXPECT_EQ(selectAll->isEnabled(), c.selectEnabled) << int(c.phase);
        // The store and the panel have separate phase enums converted through int, so both must
        // list their phases with the same numbers.
        EXPECT_EQ(shell->panel()->progress().phase, CycleProgress::Phase(int(c.phase)));
    }
    // Changes counters along with the phase, 2 of 5 files cleaned, to show that the panel receives
    // the full progress and not just the phase.
    f.cleanupState.update([](CleanupState& next) {
        next.phase = Phase::cleaning;
        next.cleanTotalFiles = 5;
        next.cleanCompletedFiles = 2;
    });
    EXPECT_EQ(shell->panel()->progress(), AppShell::progress(store));
    EXPECT_EQ(shell->panel()->progress().cleanCompletedFiles, 2);

    // The tray has its icon and a menu that opens the main window and quits.
    ASSERT_NE(shell->menuBarExtra()->trayIcon(), nullptr);
    QMenu* trayMenu = shell->menuBarExtra()->trayIcon()->contextMenu();
    ASSERT_NE(trayMenu, nullptr);
    // The order is relied on elsewhere too: the first action opens the main window and the last
    // one quits.
    ASSERT_EQ(trayMenu->actions().size(), 2);
    EXPECT_EQ(trayMenu->actions()[0]->text(), f.languages->bundle().text(QStringLiteral("mb.openMain")));
    window->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Closing deletes the main window and the shell forgets it, while the tray menu lives on and
    // can make a new one.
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

// Keys go to the window as a user types them, to whatever holds the focus; nothing is clicked or
// activated in between, so each screen's keys must work as soon as it is shown.
TEST_F(AppShellTest, EachScreensKeysWorkAsSoonAsItIsShown)
{
    // Shared with the scans a cancel leaves running, which may outlast this test.
    auto hold = std::make_shared<std::atomic<bool>>(true);
    // Configured by hand because this test needs its own scan handler, which `make` does not
    // offer.
    AppShell::Configuration c;
    c.makeScreens = &standardScreens;
    c.context = f.contextConfiguration();
    // Keeps a scan running for as long as `hold` is true, so Escape has something to cancel. The
    // lambda owns a share of the flag, which therefore stays valid for a scan that ends after the
    // test.
    c.context.scanHandler = [hold](const CleanupRuleSet&, const CleanupStore::Plan&,
                                   const ScanEngine::ProgressCallback&) {
        while (*hold)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ScanEngine::WatchdogResult{};
    };
    c.runStartup = false;
    c.systemScheme = [] { return std::nullopt; };
    c.trayAvailable = [] { return false; };
    shell = std::make_unique<AppShell>(std::move(c));
    ContentView* window = shell->showMain();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    CleanupStore& store = shell->context().cleanup();
    // Sending the key to the native window lets Qt route it to the focus widget, as real typing
    // would. Sending it to a chosen widget would hide a screen that forgot to take the focus.
    const auto key = [window](int k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(window->windowHandle(), Qt::Key(k), modifiers);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    // A failed assertion in here leaves only the lambda, so each use is followed by an assertion
    // on the phase that stops the test itself.
    const auto click = [window](const char* name) {
        auto* button = window->findChild<QAbstractButton*>(QString::fromLatin1(name));
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    // Waits with events running, for at most five seconds, since a scan reports its end later than
    // the key that started it.
    const auto phaseBecomes = [&store](Phase phase) {
        return QTest::qWaitFor([&] { return store.state().phase == phase; }, 5000);
    };

    // Escape cancels a scan however it was started.
    key(Qt::Key_R, Qt::ControlModifier);
    ASSERT_EQ(store.state().phase, Phase::scanning) << "Ctrl+R";
    key(Qt::Key_Escape);
    EXPECT_EQ(store.state().phase, Phase::home) << "Escape after Ctrl+R";
    click("home.scan");
    ASSERT_EQ(store.state().phase, Phase::scanning);
    key(Qt::Key_Escape);
    EXPECT_EQ(store.state().phase, Phase::home) << "Escape after the scan button";

    // Return on home, also after coming back with Back.
    *hold = false;
    key(Qt::Key_Return);
    ASSERT_TRUE(phaseBecomes(Phase::results)) << "Return on home";
    click("results.back");
    ASSERT_EQ(store.state().phase, Phase::home);
    key(Qt::Key_Return);
    EXPECT_TRUE(phaseBecomes(Phase::results)) << "Return on home after Back";
}

// Every way back to a minimised main window un-minimises, raises and activates that same window: the tray's
// "Open Tarnwick", the panel's row, and a second launch (which hands over to the shell's showMain).
TEST_F(AppShellTest, AMinimisedMainWindowIsRestoredByEveryWayBack)
{
    make(false, true);
    ContentView* window = shell->showMain();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // Maximised first, so that restoring to the normal size would be caught: the window has to
    // come back in the state it had before it was minimised.
    window->showMaximized();
    // Takes the activation away before each case; otherwise the final wait could pass without the
    // window having been activated by the action.
    QWidget other;
    other.resize(200, 100);
    QMenu* trayMenu = shell->menuBarExtra()->trayIcon()->contextMenu();
    const struct {
        const char* how;
        std::function<void()> run;
    } cases[] = {
        {"the tray's Open Tarnwick", [&] { trayMenu->actions()[0]->trigger(); }},
        {"the panel's row",
         [&] { shell->panel()->findChild<QAbstractButton*>(QStringLiteral("mb.openMain"))->click(); }},
        {"a second launch", [&] { shell->showMain(); }},
    };
    for (const auto& c : cases) {
        other.show();
        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        window->showMinimized();
        ASSERT_TRUE(window->isMinimized());
        c.run();
        EXPECT_EQ(shell->mainWindow(), window) << c.how;
        EXPECT_FALSE(window->isMinimized()) << c.how;
        EXPECT_TRUE(window->isMaximized()) << c.how << ": the state it had before";
        EXPECT_TRUE(QTest::qWaitForWindowActive(window)) << c.how;
    }
}

// Quit ends the application while the first-run sheet is shown, from the tray menu, the panel and the menus;
// the sheet, never completed, shows again at the next start.
TEST_F(AppShellTest, QuitEndsTheApplicationWhileTheWelcomeSheetIsShown)
{
    // Each action receives the shell as an argument because a new one is made for every pass.
    const struct {
        const char* how;
        std::function<void(AppShell&)> run;
    } cases[] = {
        {"the tray menu",
         [](AppShell& s) { s.menuBarExtra()->trayIcon()->contextMenu()->actions().back()->trigger(); }},
        {"the panel's row",
         [](AppShell& s) { s.panel()->findChild<QAbstractButton*>(QStringLiteral("mb.quit"))->click(); }},
        {"the menus", [](AppShell& s) { s.menuCommands()->action(QStringLiteral("menu.quit"))->trigger(); }},
        {"Ctrl+Q on the sheet",
         [](AppShell&) {
             // The key goes to the focus widget, or to the active window if nothing has the focus.
             // The assertion makes sure that this is in the welcome sheet; should it fail, only
             // the lambda ends and the five-second timer stops the loop.
             QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : QApplication::activeWindow();
             ASSERT_TRUE(target && target->window()->inherits("tarnwick::WelcomeView"));
             QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
         }},
    };
    for (const auto& c : cases) {
        // The shell is new but the fixture and its defaults are shared by all passes, so the sheet
        // appears again only because no pass stores the flag that it was shown.
        make(true, true);
        ContentView* window = shell->showMain();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        auto* sheet = window->findChild<WelcomeView*>();
        ASSERT_TRUE(sheet && sheet->isVisible()) << c.how;
        ASSERT_TRUE(QTest::qWaitForWindowActive(sheet)) << c.how;
        bool stuck = false;
        // Queued before `exec` so that it runs inside the event loop, where a quit can take
        // effect. The shell is the timer's context object, so destroying the shell also cancels a
        // timer that has not fired.
        QTimer::singleShot(0, shell.get(), [&] { c.run(*shell); });
        // The limit for a refused quit. It ends the loop with 1 instead of 0, and `stuck` says
        // why. Tied to the shell, the timer of a pass that quit in time cannot end the loop of the
        // next.
        QTimer::singleShot(5000, shell.get(), [&] {
            stuck = true;
            QCoreApplication::exit(1);
        });
        EXPECT_EQ(QApplication::exec(), 0) << c.how;
        EXPECT_FALSE(stuck) << c.how << ": the quit was refused";
        EXPECT_FALSE(f.defaults.boolValue(WelcomeView::hasShownKey)) << c.how;
        TearDown();
    }
}

// Ctrl+Q quits with a window-modal window over the main one (Deep Clean), from the Settings and the About
// window too; those two close on Escape and on Ctrl+W and leave the main window open.
TEST_F(AppShellTest, CtrlQQuitsFromEveryWindowAndSettingsAndAboutCloseOnTheirKeys)
{
    // Opens Deep Clean the way a user does, through the home screen's entry, and gives null if
    // that entry is missing so the caller's assertion reports it.
    const auto deepClean = [](AppShell& s) -> QWidget* {
        auto* deep = s.mainWindow()->findChild<QWidget*>(QStringLiteral("home.deepRelease"));
        if (!deep)
            return nullptr;
        QTest::mouseClick(deep, Qt::LeftButton);
        return s.mainWindow()->findChild<DeepCleanView*>();
    };
    const auto settings = [](AppShell& s) { return s.windows().open(WindowManager::settingsID); };
    const auto about = [](AppShell& s) { return s.windows().open(WindowManager::aboutID); };
    // The second half of the test picks Settings and About from this table by index 1 and 2, so
    // the order of the rows matters.
    const struct {
        const char* name;
        std::function<QWidget*(AppShell&)> open;
    } windows[] = {{"Deep Clean", deepClean}, {"Settings", settings}, {"About", about}};
    for (const auto& w : windows) {
        // The standard screens are needed for Deep Clean, whose entry is on the real home screen.
        make(false, false, true);
        ContentView* main = shell->showMain();
        ASSERT_TRUE(QTest::qWaitForWindowActive(main)) << w.name;
        QWidget* opened = w.open(*shell);
        ASSERT_TRUE(opened) << w.name;
        QApplication::setActiveWindow(opened->window());
        ASSERT_TRUE(QTest::qWaitForWindowActive(opened->window())) << w.name;
        bool stuck = false;
        QTimer::singleShot(0, shell.get(), [&] {
            // Nothing in the opened window may have the focus yet; then the window itself gets the
            // key.
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : opened->window();
            QTest::keyClick(target, Qt::Key_Q, Qt::ControlModifier);
        });
        // Ends the loop with 1 if the key did not quit, so that a failure cannot hang the test
        // run.
        QTimer::singleShot(5000, shell.get(), [&] {
            stuck = true;
            QCoreApplication::exit(1);
        });
        EXPECT_EQ(QApplication::exec(), 0) << w.name;
        EXPECT_FALSE(stuck) << w.name << ": Ctrl+Q did not quit";
        TearDown();
    }

    for (const auto& w : {windows[1], windows[2]}) {
        // Two windows and two key sequences make four passes, each with a fresh shell.
        for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
            const std::string how = std::string(w.name) + " " + keys.toString().toStdString();
            make(false);
            ContentView* main = shell->showMain();
            // Closing may delete the window or only hide it. The guarded pointer turns null on
            // deletion, so the check below can accept either without touching a dead object.
            QPointer<QWidget> opened = w.open(*shell);
            ASSERT_TRUE(opened) << how;
            QApplication::setActiveWindow(opened);
            ASSERT_TRUE(QTest::qWaitForWindowActive(opened)) << how;
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : opened.data();
            QTest::keySequence(target, keys);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(!opened || !opened->isVisible()) << how << " left the window open";
            // The key must close only the window it was typed in and not reach the main window
            // behind it.
            EXPECT_TRUE(main->isVisible()) << how;
            TearDown();
        }
    }
}

// A minimised History window comes back by each way that opens it: Ctrl+Shift+H, the toolbar's button and the
// panel's row; always the same window.
TEST_F(AppShellTest, AMinimisedHistoryWindowIsRestoredByEveryWayThatOpensIt)
{
    make(false, true);
    ContentView* window = shell->showMain();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // Opened once before the cases; its pointer is the identity that each later way of opening is
    // compared with.
    QWidget* history = shell->windows().openHistory();
    ASSERT_TRUE(history && QTest::qWaitForWindowActive(history));
    const struct {
        const char* how;
        std::function<void()> run;
    } cases[] = {
        {"Ctrl+Shift+H",
         [&] { QTest::keyClick(window->windowHandle(), Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier); }},
        {"the toolbar's button",
         [&] { QTest::mouseClick(window->findChild<QWidget*>(QStringLiteral("history.open")), Qt::LeftButton); }},
        {"the panel's row", [&] { shell->panel()->findChild<QAbstractButton*>(QStringLiteral("mb.history"))->click(); }},
    };
    for (const auto& c : cases) {
        // Activating the main window first gives the shortcut an active window to fire in, and
        // means that History becoming active later is the action's doing.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window)) << c.how;
        history->showMinimized();
        ASSERT_TRUE(history->isMinimized()) << c.how;
        c.run();
        // The same pointer shows that the window was brought back and not replaced by a second
        // one.
        EXPECT_EQ(shell->windows().window(WindowManager::historyID), history) << c.how;
        EXPECT_FALSE(history->isMinimized()) << c.how;
        EXPECT_TRUE(QTest::qWaitForWindowActive(history)) << c.how;
    }
}

// A tray that starts after the application still gets the icon, with its menu.
TEST_F(AppShellTest, ATrayThatAppearsLaterGetsTheIcon)
{
    // Shared with the shell's callback, so the test can make a tray appear while the shell is
    // already running.
    auto tray = std::make_shared<bool>(false);
    AppShell::Configuration c;
    c.context = f.contextConfiguration();
    c.runStartup = false;
    c.systemScheme = [] { return std::nullopt; };
    c.trayAvailable = [tray] { return *tray; };
    shell = std::make_unique<AppShell>(std::move(c));
    MenuBarExtra* extra = shell->menuBarExtra();
    EXPECT_EQ(extra->trayIcon(), nullptr);
    // Waits one full watch interval and a margin of 200 ms, so at least one further look for a
    // tray has had time to happen and find none.
    QTest::qWait(MenuBarExtra::trayWatchMilliseconds + 200);
    EXPECT_EQ(extra->trayIcon(), nullptr) << "no tray yet";
    *tray = true;
    // Two intervals leave room for a look that came just before the flag was set.
    ASSERT_TRUE(QTest::qWaitFor([&] { return extra->trayIcon() != nullptr; }, 2 * MenuBarExtra::trayWatchMilliseconds));
    EXPECT_TRUE(extra->trayIcon()->isVisible());
    ASSERT_NE(extra->trayIcon()->contextMenu(), nullptr);
    EXPECT_EQ(extra->trayIcon()->contextMenu()->actions().size(), 2);
    QSystemTrayIcon* first = extra->trayIcon();
    // Another interval with the tray present must keep the same icon object and not build a second
    // one.
    QTest::qWait(MenuBarExtra::trayWatchMilliseconds + 200);
    EXPECT_EQ(extra->trayIcon(), first) << "made once";
}

// An image's content as a short text, to compare pictures by equality.
QString imageDigest(const QImage& image)
{
    // A word that no digest can equal, since digests are twelve hexadecimal characters.
    if (image.isNull())
        return QStringLiteral("none");
    // One common format makes equal pixels give equal bytes whatever format the picture came in.
    // At four bytes a pixel the rows have no padding, so no undefined bytes enter the hash.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    return QString::fromLatin1(
        QCryptographicHash::hash(QByteArrayView(argb.constBits(), argb.sizeInBytes()), QCryptographicHash::Sha1)
            .toHex()
            .left(12));
}

// Every visible label, tool button and text field of a window by its place (the names, or classes, of it and
// its parents): the colours a label paints its text with, its symbol's tint and picture, a tool button's
// icon, and how a field draws (its placeholder); those sharing a place are listed together, sorted.
QMap<QString, QString> labelColors(const QWidget& root)
{
    QMap<QString, QStringList> colors;
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        auto* label = qobject_cast<QLabel*>(widget);
        auto* tool = qobject_cast<QToolButton*>(widget);
        auto* field = qobject_cast<QLineEdit*>(widget);
        // Goes by the class name because label-like widgets need not derive from QLabel; those are
        // still read through their palette and symbol colour.
        const bool isLabel = QString::fromLatin1(widget->metaObject()->className()).endsWith("Label");
        // Visibility is judged relative to the root, so a widget hidden inside the window is left
        // out even though the window itself may not be on screen.
        if (!widget->isVisibleTo(&root) || !(isLabel || tool || field))
            continue;
        QString place;
        // Walks from the widget up to the root, putting each name in front. An unnamed QLabel in a
        // parent called "row" becomes "/row/QLabel", which stays the same when the screen is built
        // again.
        for (const QWidget* w = widget; w && w != &root; w = w->parentWidget())
            place.prepend(u'/' + (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                            : w->objectName()));
        QString color;
        if (isLabel)
            color = widget->palette().color(QPalette::WindowText).name(QColor::HexArgb);
        // The property is absent on widgets without a symbol; an invalid value then adds nothing.
        if (const QVariant tint = widget->property("symbolColor"); tint.isValid())
            color += QStringLiteral(" symbol ") + tint.value<QColor>().name(QColor::HexArgb);
        if (label && !label->pixmap().isNull())
            color += QStringLiteral(" picture ") + imageDigest(label->pixmap().toImage());
        if (tool && !tool->icon().isNull())
            color += QStringLiteral(" icon ") + imageDigest(tool->icon().pixmap(tool->iconSize()).toImage());
        // Only an empty field without the focus is pictured, as typed text or a text cursor would
        // make the picture differ for reasons other than colour.
        if (field && field->text().isEmpty() && !field->hasFocus())
            color += QStringLiteral(" drawn ") + imageDigest(field->grab().toImage());
        colors[place] << color;
    }
    QMap<QString, QString> joined;
    for (auto it = colors.begin(); it != colors.end(); ++it) {
        // Sorting makes widgets that share a place compare equal whatever order they were created
        // in, which can change when rows are rebuilt.
        it->sort();
        joined.insert(it.key(), it->join(u','));
    }
    return joined;
}

// The colours once the window has done redrawing: rows are rebuilt by events of their own after a switch,
// which a loaded machine delivers late.
QMap<QString, QString> settledColors(const QWidget& root)
{
    // Reads until three readings in a row equal the one before them; a change sets the count back
    // to zero. Readings A, B, B, B, B stop after the fourth try. With 250 tries of 20 ms the wait
    // is limited to a little over five seconds, after which the last reading is returned as it is.
    QMap<QString, QString> last = labelColors(root);
    for (int stable = 0, tries = 0; stable < 3 && tries < 250; ++tries) {
        QTest::qWait(20);
        // Rows that have been replaced but not yet deleted would otherwise still be counted among
        // the children.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const QMap<QString, QString> now = labelColors(root);
        stable = now == last ? stable + 1 : 0;
        last = now;
    }
    return last;
}

// Switching to dark with results rows and the settings window open re-colours them at once: every visible
// label reads as on a screen built in the dark appearance.
TEST_F(AppShellTest, SwitchingTheAppearanceReColoursOpenWindowsLikeFreshOnes)
{
    // Two findings in different categories give the results screen rows whose colours can be
    // compared.
    f.cannedScan.results = {
        f.matched("system.fontCache.fontconfig", "system.fontCache", ".cache/fontconfig/cache-1", 700'000'000),
        f.matched("system.thumbnails.freedesktop", "system.thumbnails", ".cache/thumbnails/large/a.png", 3'000'000)};
    // Both the stored setting and the applied scheme start as light, so the click on dark further
    // down is a real change.
    f.appearance->setValue(QStringLiteral("light"));
    Theme::apply(ColorScheme::light);
    make(false, false, true);
    ContentView* window = shell->showMain();
    CleanupStore& store = shell->context().cleanup();
    // Resets and scans again, which brings up the results screen anew. It is used once in light
    // before the switch and once in dark for the comparison.
    const auto showResults = [&] {
        store.reset();
        store.startScan();
        ASSERT_TRUE(QTest::qWaitFor([&] { return store.state().phase == Phase::results; }, 5000));
        QTest::qWait(50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    showResults();
    QWidget* settings = shell->windows().open(WindowManager::settingsID);
    ASSERT_NE(settings, nullptr);
    const QMap<QString, QString> light = settledColors(*window);

    auto* dark = settings->findChild<QAbstractButton*>(QStringLiteral("settings.appearance.dark"));
    ASSERT_NE(dark, nullptr);
    QTest::mouseClick(dark, Qt::LeftButton);
    // The click must have changed the application's palette already, before any events are waited
    // for.
    ASSERT_EQ(Theme::colorScheme(QApplication::palette()), ColorScheme::dark);
    // Both windows are read after the switch but before anything is rebuilt; these are the colours
    // under test.
    const QMap<QString, QString> switchedMain = settledColors(*window);
    const QMap<QString, QString> switchedSettings = settledColors(*settings);
    // Without a visible difference between light and dark the comparisons below would prove
    // nothing.
    ASSERT_NE(switchedMain, light) << "the switch changes colours at all";

    // Builds the reference: the results are shown again and the settings window is closed and
    // reopened, now with dark in force from the start.
    showResults();
    settings->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QWidget* freshSettings = shell->windows().open(WindowManager::settingsID);
    ASSERT_NE(freshSettings, nullptr);
    const QMap<QString, QString> freshMain = settledColors(*window);
    const QMap<QString, QString> freshSettingsColors = settledColors(*freshSettings);
    // Guards against an almost empty reading, which would let the loops below pass with nothing
    // compared.
    ASSERT_GT(freshMain.size(), 10);
    // The same places must exist on both sides, so that each value below is compared with its
    // counterpart.
    EXPECT_EQ(switchedMain.keys(), freshMain.keys()) << "the same screen";
    for (auto it = freshMain.cbegin(); it != freshMain.cend(); ++it)
        EXPECT_EQ(switchedMain.value(it.key()).toStdString(), it.value().toStdString()) << it.key().toStdString();
    for (auto it = freshSettingsColors.cbegin(); it != freshSettingsColors.cend(); ++it)
        EXPECT_EQ(switchedSettings.value(it.key()).toStdString(), it.value().toStdString()) << it.key().toStdString();
    // The scheme belongs to the whole application and would otherwise carry over into tests that
    // run later in the same process.
    Theme::apply(ColorScheme::light);
}

// The panel exists without a tray icon and takes its progress from the cleanup state, so a phase
// change still has to reach it.
TEST_F(AppShellTest, WithoutATrayThereIsNoIconButThePanelStillFollows)
{
    make(false, false);
    EXPECT_EQ(shell->menuBarExtra()->trayIcon(), nullptr);
    f.cleanupState.update([](CleanupState& next) { next.phase = Phase::scanning; });
    EXPECT_EQ(shell->panel()->progress().phase, CycleProgress::Phase::scanning);
}

}  // namespace
}  // namespace tarnwick
