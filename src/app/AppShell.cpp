/*
 * Runs the application around one `AppContext`: it creates the stores, registers how each window
 * is made, and passes store signals on to the menus, the tray panel and the appearance. Windows
 * are built on demand, so opening the main one goes from `showMain()` through the window manager
 * to `makeMain()`. Cleanup progress flows one way, from the store through `publishProgress()` to
 * whichever views exist. Commands from the menus and the tray come back as callbacks that act on
 * the stores or windows.
 */
#include "app/AppShell.h"

#include "app/SettingsView.h"

#include "app/AboutView.h"
#include "app/AppMenuCommands.h"
#include "app/CycleProgress.h"
#include "app/MenuBarExtra.h"
#include "app/MenuBarPanelView.h"
#include "app/SettingsView.h"
#include "app/UpdateController.h"
#include "app/WelcomeView.h"
#include "core/LanguageStore.h"
#include "history/ui/HistoryView.h"
#include "screens/MainWindowManager.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>

namespace tarnwick {

AppShell::AppShell(Configuration configuration, QObject* parent) : QObject(parent), config_(std::move(configuration))
{
    // The context comes first because the window manager, the About slot and the settings services
    // below all refer to its stores.
    context_ = std::make_unique<AppContext>(config_.context);
    windows_ = std::make_unique<WindowManager>(context_->languages());
    about_ = std::make_unique<AboutWindowSlot>(context_->languages());
    windows_->setMainMaker([this] { return makeMain(); });
    windows_->setHistoryOpener([this] { return HistoryView::open(context_->history(), context_->languages()); });
    windows_->setOpener(WindowManager::aboutID, [this] { return about_->open(); });
    SettingsServices settings;
    settings.languages = &context_->languages();
    settings.cleanup = &context_->cleanup();
    settings.history = &context_->history();
    settings.rules = &context_->ruleUpdater();
    settings.appearance = &context_->appearance();
    settings.defaults = &context_->defaults();
    windows_->setSlot(WindowManager::settingsID, SettingsView::windowSlot(std::move(settings)));
    // A filter on the application object sees the events of every object in its thread, which lets
    // `eventFilter()` catch Ctrl+Q in any window.
    qApp->installEventFilter(this);

    connect(&context_->appearance(), &AppAppearance::changed, this,
            [this] { applyAppearance(context_->appearance(), config_.systemScheme); });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // The refresh on activation needs an open main window; with only the tray icon present,
        // activation does nothing here.
        if (state == Qt::ApplicationActive && config_.runStartup && mainWindow())
            handleDidBecomeActive(context_->startupSteps());
    });
    connect(context_.get(), &AppContext::showWelcomeChanged, this, [this](bool show) {
        // Only the rise to true matters here. The flag is lowered by `presentWelcome()` or when
        // the sheet finishes.
        if (show)
            presentWelcome();
    });

    CleanupStore& store = context_->cleanup();
    // The menus and the panel follow only the phase and the two progress counts.
    connect(&store, &CleanupStore::stateChanged, this, [this] {
        // The store also signals changes the menus do not show, so the new snapshot is compared
        // with the last published one and equal ones are dropped.
        if (progress(context_->cleanup()) != published_)
            publishProgress();
    });

    if (config_.menuBarExtra) {
        MenuBarPanelView::Configuration panel;
        panel.language = &context_->languages();
        panel.actions.showMainWindow = [] { return showMainWindow(); };
        panel.actions.openMainWindow = [this] { showMain(); };
        panel.actions.activate = [this] {
            if (QWidget* window = windows_->mainWindow())
                window->activateWindow();
        };
        panel.actions.startScan = [this] { context_->cleanup().startScan(); };
        panel.actions.openHistory = [this] { windows_->openHistory(); };
        panel.actions.openSettings = [this] { windows_->open(WindowManager::settingsID); };
        panel.actions.checkForUpdates = [this] { checkForUpdates(); };
        panel.actions.quit = [this] { quit(); };
        // The menu is made before the tray icon, which receives it as a plain pointer, and the
        // destructor therefore releases it after the icon.
        trayMenu_.reset(makeTrayMenu());
        extra_ = std::make_unique<MenuBarExtra>(new MenuBarPanelView(std::move(panel)), trayMenu_.get(), nullptr,
                                                config_.trayAvailable);
        // The new panel has to be given the current progress here, since the next state change may
        // be long in coming.
        publishProgress();
    }
}

AppShell::~AppShell()
{
    // Windows first: they look at the stores.
    delete windows_->mainWindow();
    extra_.reset();
    trayMenu_.reset();
    about_.reset();
    windows_.reset();
    context_.reset();
}

ContentView* AppShell::mainWindow() const
{
    return qobject_cast<ContentView*>(windows_->mainWindow());
}

MenuBarPanelView* AppShell::panel() const
{
    return extra_ ? extra_->panel() : nullptr;
}

CycleProgress AppShell::progress(const CleanupStore& store)
{
    const CleanupState& state = store.state();
    CycleProgress progress;
    // The phase is carried over by its number, so both `Phase` enums must give the same phases the
    // same values. Adding or reordering one means changing the other.
    progress.phase = CycleProgress::Phase(int(state.phase));
    progress.scanTotalCount = state.scanTotalCount;
    progress.scanCompletedCount = state.scanCompletedCount;
    progress.cleanTotalFiles = state.cleanTotalFiles;
    progress.cleanCompletedFiles = state.cleanCompletedFiles;
    return progress;
}

void AppShell::publishProgress()
{
    const CycleProgress now = progress(context_->cleanup());
    // The snapshot is recorded even when no view exists. `menus_` turns null by itself once the
    // main window's menu bar is destroyed, and `panel()` is null without a tray icon.
    published_ = now;
    if (menus_)
        menus_->setPhase(now.phase);
    if (MenuBarPanelView* view = panel())
        view->setProgress(now);
}

ContentView* AppShell::showMain()
{
    // This is read before `openMain()`, because afterwards a window exists either way. A call that
    // finds the window open only brings it forward, while a newly built one gets the appearance,
    // the start-up task and perhaps the welcome sheet.
    const bool existed = mainWindow() != nullptr;
    auto* window = qobject_cast<ContentView*>(windows_->openMain());
    if (window && !existed) {
        applyAppearance(context_->appearance(), config_.systemScheme);
        if (config_.runStartup)
            startupTask(context_->startupSteps(), window, [this] { emit startupFinished(); });
        // The flag may have been raised while there was no window, when `presentWelcome()` could
        // only return. If the start-up task has already brought up the sheet, the search for a
        // `WelcomeView` child prevents a second one.
        if (context_->showWelcome())
            presentWelcome();
    }
    return window;
}

void AppShell::presentWelcome()
{
    ContentView* window = mainWindow();
    if (!config_.welcome || !window || window->findChild<WelcomeView*>())
        return;
    WelcomeView::Stores stores;
    stores.defaults = &context_->defaults();
    WelcomeView* sheet = presentWelcomeIfFirstRun(context_->languages(), window, stores);
    if (!sheet) {
        // No sheet was wanted after all. The flag is lowered because `setShowWelcome()` ignores
        // repeats, and a later request would otherwise send no signal.
        context_->setShowWelcome(false);
        return;
    }
    connect(sheet, &QDialog::finished, this, [this] { context_->setShowWelcome(false); });
}

void AppShell::quit()
{
    // The application's quit first closes every window, and a window that refuses stops it: the first-run
    // sheet refuses every other close.
    if (ContentView* window = mainWindow())
        if (auto* welcome = window->findChild<WelcomeView*>())
            welcome->allowCloseForQuit();
    QCoreApplication::quit();
}

bool AppShell::eventFilter(QObject* watched, QEvent* event)
{
    // A press that reaches a widget matched no shortcut of its window, so this is the only quit it gets.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // The keypad flag is masked out and the rest must be exactly Ctrl. Ctrl+Shift+Q leaves
        // Shift in the mask and passes through.
        if (key->key() == Qt::Key_Q && (key->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
            quit();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void AppShell::checkForUpdates()
{
    if (config_.checkForUpdates)
        config_.checkForUpdates();
    else
        UpdateController::sharedUpdaterController().checkForUpdates();
}

QMenu* AppShell::makeTrayMenu()
{
    // The menu has no parent; the caller takes ownership by putting it into `trayMenu_`.
    auto* menu = new QMenu;
    QAction* open = menu->addAction(QString(), this, [this] { showMain(); });
    open->setObjectName(QStringLiteral("mb.tray.openMain"));
    QAction* quit = menu->addAction(QString(), this, &AppShell::quit);
    quit->setObjectName(QStringLiteral("mb.tray.quit"));
    const auto retitle = [this, open, quit] {
        const auto& bundle = context_->languages().bundle();
        open->setText(bundle.text(QStringLiteral("mb.openMain")));
        quit->setText(bundle.text(QStringLiteral("menu.quit")));
    };
    retitle();
    // With the menu as the connection's context, deleting it also ends the connection, so the
    // lambda never touches its deleted actions.
    connect(&context_->languages(), &LanguageStore::tokenChanged, menu, retitle);
    return menu;
}

ContentView* AppShell::makeMain()
{
    ContentView::Actions actions;
    actions.openHistory = [this] { windows_->openHistory(); };
    actions.openSettings = [this] { windows_->open(WindowManager::settingsID); };
    ContentView::ScreenTable screens =
        config_.makeScreens ? config_.makeScreens(*context_) : ContentView::ScreenTable{};
    // Single entries from the configuration go in last and replace those from `makeScreens`. A
    // table with only a home entry changes just the home screen.
    for (const auto& [phase, maker] : config_.screens)
        screens[phase] = maker;
    ContentView::UninstallerMaker uninstaller;
    // The wrapper is made only when there is an uninstaller, since wrapping an empty maker would
    // give a non-empty one and offer a command that cannot work.
    if (config_.uninstaller) {
        uninstaller = [this, make = config_.uninstaller](QWidget* parent) -> QDialog* {
            QDialog* dialog = make(parent);
            // What the uninstaller removed leaves the home screen's apps figure behind.
            if (dialog)
                connect(dialog, &QDialog::finished, &context_->categories(), &SystemCategoriesLoader::invalidate);
            return dialog;
        };
    }
    auto* window = new ContentView(context_->cleanup(), context_->languages(), std::move(screens), uninstaller,
                                   std::move(actions));
    AppMenuCommands::Configuration menus;
    menus.language = &context_->languages();
    menus.actions.openAbout = [this] { windows_->open(WindowManager::aboutID); };
    menus.actions.checkForUpdates = [this] { checkForUpdates(); };
    menus.actions.openSettings = [this] { windows_->open(WindowManager::settingsID); };
    menus.actions.startScan = [this] { context_->cleanup().startScan(); };
    menus.actions.backHome = [this] { context_->cleanup().reset(); };
    menus.actions.openHistory = [this] { windows_->openHistory(); };
    menus.actions.selectRecommended = [this] { context_->cleanup().selectRecommended(); };
    menus.actions.deselectAll = [this] { context_->cleanup().deselectAll(); };
    menus.actions.quit = [this] { quit(); };
    menus_ = AppMenuCommands::build(window->menuBar(), std::move(menus));
    // Fresh menus start in the home phase. If the window is built while results are waiting, this
    // call turns Scan off and the selection commands on.
    publishProgress();
    return window;
}

}  // namespace tarnwick
