/*
 * Moves an app's data folder on a worker, between a start and a finish that run on the flow's own
 * thread. The start checks the wizard's choices and copies what the work needs. The worker then
 * takes the ledger, claims the folder, settles earlier leftovers and migrates, in that order, and
 * posts a single outcome for success or failure. The finish ends the working state and puts the
 * outcome into the wizard, the app's row and the message.
 */
#include "relocation/RelocationMigrationFlow.h"

#include <QDir>
#include <QPointer>

#include "platform/data/Format.h"
#include "platform/fs/Bookmark.h"
#include "platform/system/Workers.h"
#include "relocation/RelocationRecovery.h"
#include "scan/SizeAccountant.h"

namespace tarnwick {

RelocationMigrationFlow::RelocationMigrationFlow(RelocationContext& context, RelocationStateHolder& state,
                                                 RelocationLoadFlow& rows, const RelocationWizardFlow& wizard)
    : RelocationFlow(context, state), rows_(rows), wizard_(wizard)
{
}

void RelocationMigrationFlow::startMigration()
{
    if (!state_.wizardRule || !state_.pendingDataURL)
        return;
    if (!state_.destinationRoot) {
        state_.wizardError = text(QStringLiteral("transfer.noDestination"));
        publish();
        return;
    }
    if (!wizard_.destinationSupported()) {
        state_.wizardError =
            text(QStringLiteral("error.relocation.badDestination")) + u'\n' + wizard_.destinationProblemText();
        publish();
        return;
    }
    // Checked after the destination, so a bad choice is reported even while other work runs. In
    // that case the call just ends without a message.
    if (state_.isWorking)
        return;
    state_.wizardError.reset();
    auto flag = context_.beginWork(holder_);

    const QString destination = *state_.destinationRoot;
    // The result travels with the work, so access is given back only if it was obtained, and only
    // once the copying is over.
    const bool accessing = Bookmark::startAccessing(destination);
    QPointer<RelocationMigrationFlow> self(this);
    Workers::run([self, book = context_.book(), rule = *state_.wizardRule, data = *state_.pendingDataURL, destination,
                  accessing, flag, home = context_.home(), environment = context_.workEnvironment(),
                  progress = context_.progressReporter(holder_, flag), wait = context_.dependencies().ledgerWait] {
        // "Busy" is the answer that stands when the ledger is ours but the folder's claim is
        // refused. A ledger that could not be taken replaces it with its own reason.
        std::expected<RelocationRecord, RelocationError> outcome = std::unexpected(busy());
        QStringList linkedOutside;
        // The outcome is journalled and recorded by the work itself, so a closed window loses nothing; the ledger
        // is this process's until the work is over.
        const auto owner = book->own(wait);
        if (!owner)
            outcome = std::unexpected(refused(owner.error()));
        // The claim is tried only by the ledger's owner and lasts until the migration returns. The
        // path is cleaned first, so "/a/b/" and "/a/b" make the same claim.
        if (const auto claim = owner ? RelocationWorkClaim::claim(QDir::cleanPath(data)) : std::nullopt) {
            // Leftovers of an earlier run are settled before the new move starts on the same
            // ground. The claim is passed along because this work already holds the folder.
            RelocationRecovery::recover(*book, environment, home, &*claim);
            outcome =
                RelocationEngine::migrate(rule, data, destination, home, *flag, progress, environment, &linkedOutside);
        }
        // Outside the claim's block, so it also runs when the ledger or the claim was refused.
        if (accessing)
            Bookmark::stopAccessing(destination);
        postToGui(self, [outcome, rule, linkedOutside](RelocationMigrationFlow& s) {
            s.finishMigration(outcome, rule, linkedOutside);
        });
    });
}

void RelocationMigrationFlow::finishMigration(const std::expected<RelocationRecord, RelocationError>& outcome,
                                              const RelocationRule& rule, const QStringList& linkedOutside)
{
    state_.isWorking = false;
    state_.phase.reset();
    state_.progress = 0;
    // On failure only the wizard's error changes; the row, the wizard's record and the message
    // stay as they were.
    if (!outcome) {
        state_.wizardError = outcome.error().errorDescription();
        publish();
        return;
    }
    state_.wizardRecord = *outcome;
    rows_.updateRow(*outcome);
    // The size shown is the one last measured for the row, which updateRow leaves in place;
    // nothing is measured again. It is 0 when the app has no row.
    std::int64_t size = 0;
    for (const RelocationState::AppRow& row : state_.appRows)
        if (row.rule.id == rule.id) {
            size = row.sizeBytes;
            break;
        }
    state_.message = formatLocalized(text(QStringLiteral("relocation.toast.migrated")),
                                     {text(rule.nameKey), SizeAccountant::format(size).text()});
    if (!linkedOutside.isEmpty())
        *state_.message += u'\n' + formatLocalized(text(QStringLiteral("relocation.toast.linkedOutside")),
                                                   {linkedOutside.join(QStringLiteral(", "))});
    // Ties the message to the app, so that dropStaleMessage can remove it once the relocation
    // stops checking healthy.
    messageAppID_ = rule.id;
    publish();
    // A ledger that could not be saved does not turn the finished move into a failure: the success
    // message stays and the save error appears beside it.
    rows_.showSaveError();
}

}  // namespace tarnwick
