#include "app/AppShell.h"

#include "history/ui/HistoryView.h"

#include <QApplication>
#include <QGuiApplication>

namespace tarnwick {

AppShell::AppShell(Configuration configuration, QObject* parent)
    : QObject(parent), config_(std::move(configuration))
{
    context_ = std::make_unique<AppContext>(config_.context);
    windows_ = std::make_unique<WindowManager>(context_->languages());
    windows_->setMainMaker([this] { return makeMain(); });
    windows_->setHistoryOpener([this] { return HistoryView::open(context_->history(), context_->languages()); });

    connect(&context_->appearance(), &AppAppearance::changed, this,
            [this] { applyAppearance(context_->appearance(), config_.systemScheme); });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive && config_.runStartup && mainWindow())
            handleDidBecomeActive(context_->startupSteps());
    });
}

AppShell::~AppShell()
{
    // Windows first: they look at the stores.
    delete windows_->mainWindow();
    windows_.reset();
    context_.reset();
}

ContentView* AppShell::mainWindow() const
{
    return qobject_cast<ContentView*>(windows_->mainWindow());
}

ContentView* AppShell::showMain()
{
    const bool existed = mainWindow() != nullptr;
    auto* window = qobject_cast<ContentView*>(windows_->openMain());
    if (window && !existed) {
        applyAppearance(context_->appearance(), config_.systemScheme);
        if (config_.runStartup) startupTask(context_->startupSteps(), window, [this] { emit startupFinished(); });
    }
    return window;
}

ContentView* AppShell::makeMain()
{
    ContentView::Actions actions;
    actions.openHistory = [this] { windows_->openHistory(); };
    actions.openSettings = [this] { windows_->open(WindowManager::settingsID); };
    return new ContentView(context_->cleanup(), context_->languages(), config_.screens, config_.uninstaller,
                           std::move(actions));
}

}  // namespace tarnwick
