#pragma once
#include "rules/RuleUpdater.h"

#include <QFuture>
#include <QObject>

#include <functional>

namespace tarnwick {

// What the main window's first task and the activation refresh call, so a test can stand in for each.
struct StartupSteps {
    std::function<bool()> welcomeShown;
    std::function<void(bool)> setShowWelcome;
    std::function<void()> refreshPermissions;
    std::function<void()> recordDailyDiskSnapshot;  // with the setting and the current time
    std::function<QFuture<RuleUpdater::State>()> checkRulesIfDue;
    std::function<RuleUpdater::State()> ruleState;
    std::function<void()> reloadRules;
    std::function<QFuture<void>()> refreshPromotions;
    std::function<void()> sendHeartbeatIfDue;
};

// The first task: welcome flag, permissions, daily reading, rule check (a new rule set reloads the
// rules), promotions, heartbeat. The awaited steps resume on the GUI thread while `context` lives.
// `finished` runs after the last step.
void startupTask(const StartupSteps& steps, QObject* context, std::function<void()> finished = {});

// On every activation: permissions, then the daily reading.
void handleDidBecomeActive(const StartupSteps& steps);

}  // namespace tarnwick
