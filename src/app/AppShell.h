#pragma once
#include "app/AppAppearance.h"
#include "app/AppContext.h"
#include "app/WindowManager.h"
#include "screens/ContentView.h"

#include <QObject>

#include <memory>

namespace tarnwick {

// The running application: its stores, its windows, the appearance and the main window's start-up.
class AppShell : public QObject {
    Q_OBJECT
public:
    struct Configuration {
        AppContext::Configuration context;
        ContentView::ScreenTable screens;           // the phase screens; a missing one shows its title
        ContentView::UninstallerMaker uninstaller;  // null: the uninstaller is not offered
        SystemColorScheme systemScheme = portalColorScheme;
        bool runStartup = true;  // the main window's first task and the activation refresh
    };

    explicit AppShell(Configuration configuration, QObject* parent = nullptr);
    ~AppShell() override;

    AppContext& context() const { return *context_; }
    WindowManager& windows() const { return *windows_; }

    // Opens the main window or brings it forward; its first showing starts the first task.
    ContentView* showMain();
    ContentView* mainWindow() const;

signals:
    void startupFinished();

private:
    ContentView* makeMain();

    Configuration config_;
    std::unique_ptr<AppContext> context_;
    std::unique_ptr<WindowManager> windows_;
};

}  // namespace tarnwick
