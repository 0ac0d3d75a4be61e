#pragma once
#include "app/AppAppearance.h"
#include "app/AppContext.h"
#include "app/AppMenuCommands.h"
#include "app/CycleProgress.h"
#include "app/WindowManager.h"
#include "screens/ContentView.h"

#include <QObject>
#include <QPointer>

#include <memory>

class QMenu;

namespace tarnwick {

class AboutWindowSlot;

class MenuBarExtra;
class MenuBarPanelView;

// The running application: its stores, its windows, the appearance and the main window's start-up.
class AppShell : public QObject {
    Q_OBJECT
public:
    struct Configuration {
        AppContext::Configuration context;
        // The phase screens over the stores, once they exist; `screens` replaces single entries. A phase
        // without a screen shows its title.
        std::function<ContentView::ScreenTable(AppContext&)> makeScreens;
        ContentView::ScreenTable screens;
        ContentView::UninstallerMaker uninstaller;  // null: the uninstaller is not offered
        SystemColorScheme systemScheme = portalColorScheme;
        bool runStartup = true;                 // the main window's first task and the activation refresh
        bool welcome = true;                    // the first-run sheet over the main window while it is wanted
        bool menuBarExtra = true;               // the tray icon and its panel, when the desktop has a tray
        std::function<bool()> trayAvailable;    // null: ask the desktop
        std::function<void()> checkForUpdates;  // null: the shared update controller
    };

    explicit AppShell(Configuration configuration, QObject* parent = nullptr);
    ~AppShell() override;

    AppContext& context() const { return *context_; }
    WindowManager& windows() const { return *windows_; }

    // Opens the main window or brings it forward; its first showing starts the first task.
    ContentView* showMain();
    ContentView* mainWindow() const;
    AppMenuCommands* menuCommands() const { return menus_; }
    MenuBarPanelView* panel() const;
    MenuBarExtra* menuBarExtra() const { return extra_.get(); }

    // The cycle as the menus and the panel see it.
    static CycleProgress progress(const CleanupStore& store);

    // Quits the application, also while the first-run sheet is shown (it shows again at the next start).
    void quit();

signals:
    void startupFinished();

protected:
    // Ctrl+Q of any window: the menus' shortcut belongs to the main window, which a sheet or a window-modal
    // window over it blocks.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ContentView* makeMain();
    void presentWelcome();
    void checkForUpdates();
    void publishProgress();
    QMenu* makeTrayMenu();

    Configuration config_;
    std::unique_ptr<AppContext> context_;
    std::unique_ptr<WindowManager> windows_;
    std::unique_ptr<AboutWindowSlot> about_;
    QPointer<AppMenuCommands> menus_;
    std::unique_ptr<MenuBarExtra> extra_;
    std::unique_ptr<QMenu> trayMenu_;
    CycleProgress published_;
};

}  // namespace tarnwick
