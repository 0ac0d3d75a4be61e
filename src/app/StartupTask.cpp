#include "app/StartupTask.h"
#include "platform/system/Workers.h"

#include <QCoreApplication>
#include <QPointer>

#include <memory>

namespace tarnwick {

void startupTask(const StartupSteps& given, QObject* context, std::function<void()> finished)
{
    // The continuations outlive this call; they share one copy of the steps.
    auto steps = std::make_shared<const StartupSteps>(given);
    QPointer<QObject> alive(context);
    steps->setShowWelcome(!steps->welcomeShown());
    steps->refreshPermissions();
    steps->recordDailyDiskSnapshot();
    // The continuations run on the GUI thread through the application object, which outlives every window;
    // the window itself may be gone by then, so it is only watched.
    QObject* gui = QCoreApplication::instance();
    whenReady(steps->checkRulesIfDue(), gui, [steps, alive, finished, gui](const RuleUpdater::State&) {
        if (!alive)
            return;
        // The published state, not the future's value: the check may have been joined to another.
        if (steps->ruleState().kind == RuleUpdater::State::Kind::updated)
            steps->reloadRules();
        whenReady(steps->refreshPromotions(), gui, [steps, alive, finished] {
            if (!alive)
                return;
            steps->sendHeartbeatIfDue();
            if (finished)
                finished();
        });
    });
}

void handleDidBecomeActive(const StartupSteps& steps)
{
    steps.refreshPermissions();
    steps.recordDailyDiskSnapshot();
}

}  // namespace tarnwick
