/*
 * Brings a relocated folder home on a worker thread. The GUI half refuses while work runs, then
 * hands the worker copies of what it needs; the worker owns the ledger, claims the source path,
 * settles interrupted work and only then restores. The outcome travels back through `postToGui` to
 * `finishRollback`, which writes it into the shared state on the GUI thread and, on success,
 * reloads the rows.
 */
#include "relocation/RelocationRollbackFlow.h"

#include <algorithm>

#include <QDir>
#include <QPointer>

#include "platform/data/Format.h"
#include "platform/system/Workers.h"
#include "relocation/RelocationRecovery.h"

namespace tarnwick {

RelocationRollbackFlow::RelocationRollbackFlow(RelocationContext& context, RelocationStateHolder& state,
                                               RelocationLoadFlow& rows)
    : RelocationFlow(context, state), rows_(rows)
{
}

void RelocationRollbackFlow::rollback(const RelocationRecord& record)
{
    if (state_.isWorking)
        return;
    state_.errorMessage.reset();
    auto flag = context_.beginWork(holder_);
    // The flow may be destroyed while the worker runs, so the worker holds it weakly and reaches
    // no member through it.
    QPointer<RelocationRollbackFlow> self(this);
    Workers::run([self, book = context_.book(), record, flag, home = context_.home(),
                  environment = context_.workEnvironment(), progress = context_.progressReporter(holder_, flag),
                  wait = context_.dependencies().ledgerWait] {
        // Stands when the ledger is owned but the claim on the path is refused; a refused ledger
        // replaces it, and a restore that ran clears it.
        std::optional<RelocationError> error = busy();
        std::optional<RelocationLeftover> leftover;
        const auto owner = book->own(wait);
        if (!owner)
            error = refused(owner.error());
        if (const auto claim = owner ? RelocationWorkClaim::claim(QDir::cleanPath(record.sourcePath)) : std::nullopt) {
            RelocationRecovery::recover(*book, environment, home, &*claim);
            // Settling may have ended this relocation already (a rollback killed after its swap).
            const auto records = book->records();
            // Read again after recovery: a record that is gone by now counts as a rollback that
            // succeeded and left nothing behind.
            const bool recorded = std::any_of(records.begin(), records.end(), [&](const RelocationRecord& r) {
                return r.sourcePath == record.sourcePath;
            });
            const auto outcome = recorded
                                     ? RelocationEngine::restore(record, home, *flag, progress, environment)
                                     : std::expected<std::optional<RelocationLeftover>, RelocationError>{std::nullopt};
            error.reset();
            if (outcome)
                leftover = *outcome;
            else
                error = outcome.error();
        }
        postToGui(self,
                  [record, error, leftover](RelocationRollbackFlow& s) { s.finishRollback(record, error, leftover); });
    });
}

void RelocationRollbackFlow::finishRollback(const RelocationRecord& record, const std::optional<RelocationError>& error,
                                            const std::optional<RelocationLeftover>& leftover)
{
    state_.isWorking = false;
    state_.phase.reset();
    state_.progress = 0;
    // On failure the rows are neither marked stale nor loaded again; only the work fields and the
    // error line change.
    if (error) {
        state_.errorMessage = error->errorDescription();
        publish();
        return;
    }
    state_.message =
        formatLocalized(text(QStringLiteral("relocation.toast.rolledBack")), {context_.appName(record.appID)});
    messageAppID_.reset();
    // With `hasLoaded` off, the panel shows its loading placeholder instead of the old rows while
    // the reload runs.
    state_.hasLoaded = false;
    publish();
    rows_.load(true);
    // The data is home; what stayed on the disk is said beside it (after the load, which clears old errors).
    if (leftover) {
        state_.errorMessage = formatLocalized(text(QStringLiteral("relocation.toast.rolledBackLeftover")),
                                              {fileErrorDescription(leftover->error), leftover->path});
        publish();
    }
}

}  // namespace tarnwick
