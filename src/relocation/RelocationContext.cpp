/*
 * Fills in the defaults the relocation flows share and carries progress and cancellation between
 * running work and the displayed state. beginWork() resets the state and hands out a flag;
 * progressReporter() takes such a flag and posts each report to the GUI thread, where the state is
 * edited and published. cancelWork() sets the flag handed out last, which silences the reports
 * tied to it as well.
 */
#include "relocation/RelocationContext.h"

#include <QPointer>

#include "apps/InstalledAppsSnapshot.h"
#include "core/LanguageStore.h"
#include "platform/gui/Launcher.h"
#include "platform/home/AppPaths.h"
#include "platform/home/Defaults.h"
#include "platform/system/Workers.h"
#include "relocation/RelocationStateHolder.h"

namespace tarnwick {

// The initialisers read the member because the parameter has been moved from; this relies on
// dependencies_ being declared first in the class.
RelocationContext::RelocationContext(RelocationStoreDependencies dependencies)
    : dependencies_(std::move(dependencies)), home_(dependencies_.home.value_or(AppPaths::homeFolder())),
      defaults_(dependencies_.defaults ? *dependencies_.defaults : Defaults::standard()),
      book_(RelocationRecordBook::shared(RelocationLedger(dependencies_.ledgerPath))),
      knownApps_(std::make_shared<InstalledAppsSnapshot>())
{
}

QString RelocationContext::text(const QString& key)
{
    return LanguageStore::shared().bundle().text(key);
}

QString RelocationContext::appName(const QString& appID) const
{
    for (const RelocationRule& rule : dependencies_.apps)
        if (rule.id == appID)
            return text(rule.nameKey);
    return appID;
}

RelocationEnvironment RelocationContext::workEnvironment() const
{
    RelocationEnvironment environment = dependencies_.environment;
    // Set on a copy, so environment() keeps the journal the dependencies came with.
    environment.journal = book_;
    return environment;
}

RelocationError RelocationContext::busy()
{
    return RelocationError::of(RelocationError::Kind::busyElsewhere);
}

RelocationError RelocationContext::refused(const RelocationRecordBook::Refusal& refusal)
{
    return refusal.busy ? busy() : RelocationError::of(RelocationError::Kind::ledgerLockRefused, refusal.text);
}

Launcher& RelocationContext::launcher() const
{
    return dependencies_.launcher ? *dependencies_.launcher : Launcher::system();
}

std::shared_ptr<CancellationFlag> RelocationContext::beginWork(RelocationStateHolder& holder)
{
    auto flag = std::make_shared<CancellationFlag>();
    // A new flag for each run: late reports of a cancelled run still see their own flag and cannot
    // overwrite the new run's progress.
    workCancellation_ = flag;
    RelocationState& state = holder.edit();
    state.isWorking = true;
    state.phase = RelocationPhase::copying;
    state.progress = 0;
    holder.publish();
    return flag;
}

RelocationProgress RelocationContext::progressReporter(RelocationStateHolder& holder,
                                                       std::shared_ptr<CancellationFlag> flag)
{
    QPointer<RelocationStateHolder> self(&holder);
    return [self, flag](RelocationPhase phase, double fraction) {
        postToGui(self, [flag, phase, fraction](RelocationStateHolder& s) {
            // Tested on delivery, so a report already queued when the work is cancelled is
            // dropped.
            if (flag->isCancelled())
                return;
            s.edit().phase = phase;
            s.edit().progress = fraction;
            s.publish();
        });
    };
}

void RelocationContext::cancelWork()
{
    if (workCancellation_)
        workCancellation_->cancel();
}

}  // namespace tarnwick
