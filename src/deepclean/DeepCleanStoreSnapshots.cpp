/*
 * Lists the local snapshots, keeps the set of chosen names and has the helper delete the chosen
 * ones. Listing and deleting take the same path: the GUI thread sets a busy flag and clears the
 * old banners, a worker makes the blocking backend calls, and postToGui hands the outcome back to
 * the store. The shown code changes state_ on the GUI side alone, so the workers carry copies of
 * what they need. A newer listing overrides an older one through its cancellation flag, while a
 * deletion has no such flag and isDeleting keeps it to one at a time.
 */
#include "deepclean/DeepCleanStore.h"

#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "core/OutsideWords.h"
#include "cleanup/executor/HelperClient.h"
#include "deepclean/TransferDestination.h"
#include "platform/system/HelperServiceManager.h"
#include "scan/DiskSpace.h"
#include "platform/home/AppPaths.h"
#include "platform/fs/Bookmark.h"
#include "platform/fs/MountInfo.h"
#include "platform/home/Defaults.h"
#include "platform/fs/DirWalker.h"
#include "platform/fs/FileIdentity.h"
#include "platform/data/Format.h"
#include "platform/fs/Recycler.h"
#include "platform/fs/UniqueFd.h"
#include "platform/system/Workers.h"
#include "scan/SizeAccountant.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

// The local snapshots: listing, choosing and deleting them.
namespace tarnwick {

void DeepCleanStore::toggleSnapshot(const SnapshotScanner::LocalSnapshot& snapshot)
{
    // remove() tells whether the name was chosen, so a single call both takes it out and decides
    // whether it has to be added.
    if (!state_.snapshots.selectedNames.remove(snapshot.name))
        state_.snapshots.selectedNames.insert(snapshot.name);
    emit selectedSnapshotNamesChanged();
}

void DeepCleanStore::selectAllSnapshots(bool all)
{
    // Clearing first serves both cases, and when all are chosen it also drops names that the list
    // no longer holds.
    state_.snapshots.selectedNames.clear();
    if (all)
        for (const auto& s : state_.snapshots.list)
            state_.snapshots.selectedNames.insert(s.name);
    emit selectedSnapshotNamesChanged();
}

void DeepCleanStore::refreshSnapshots()
{
    // Cancelling does not interrupt a list() call already under way; it makes that run's result be
    // thrown away at one of the two checks below.
    if (snapshotTask_)
        snapshotTask_->cancel();
    state_.snapshots.isScanning = true;
    state_.snapshots.hasScanned = false;
    state_.snapshots.listingError.reset();
    emit snapshotStateChanged();
    state_.messages.snapshotError.reset();
    state_.messages.snapshot.reset();
    emit messagesChanged();
    // The choice goes at once, though the old list stays until the new one arrives: a name chosen
    // earlier may be missing from the new listing.
    state_.snapshots.selectedNames.clear();
    emit selectedSnapshotNamesChanged();

    // Each run gets a flag of its own, since reusing the cancelled one would discard the new
    // result too. The worker shares ownership, so the flag outlives its replacement in
    // snapshotTask_.
    auto flag = std::make_shared<CancellationFlag>();
    snapshotTask_ = flag;
    QPointer<DeepCleanStore> self(this);
    Workers::runNow([self, flag, list = deps_.snapshotBackend.list] {
        SnapshotScanner::Listing listing = list();
        if (flag->isCancelled())
            return;
        postToGui(self, [flag, listing = std::move(listing)](DeepCleanStore& store) {
            // Checked a second time because another refresh may have begun while this call waited
            // for the GUI thread.
            if (flag->isCancelled())
                return;
            store.state_.snapshots.list = listing.snapshots;
            emit store.snapshotsChanged();
            store.state_.messages.snapshotError = SnapshotScanner::errorText(listing, LanguageStore::shared().bundle());
            emit store.messagesChanged();
            // With three snapshots found and an error besides, only the banner speaks;
            // listingError is filled when there is no list to show in its place.
            if (listing.snapshots.isEmpty())
                store.state_.snapshots.listingError = store.state_.messages.snapshotError;
            // The busy flag falls last, so whoever reacts to this signal finds the list and its
            // error already in place.
            store.state_.snapshots.isScanning = false;
            store.state_.snapshots.hasScanned = true;
            emit store.snapshotStateChanged();
        });
    });
}

void DeepCleanStore::deleteSelectedSnapshots()
{
    if (state_.snapshots.isDeleting)
        return;
    // A copy of the choice as it is now; ticking other snapshots while the helper works does not
    // change what is deleted.
    const QStringList names(state_.snapshots.selectedNames.begin(), state_.snapshots.selectedNames.end());
    if (names.isEmpty())
        return;
    state_.snapshots.isDeleting = true;
    emit snapshotStateChanged();
    state_.messages.snapshotError.reset();
    state_.messages.snapshot.reset();
    emit messagesChanged();

    // At most one of errorKey and callError is set. With neither, `deletion` holds the helper's
    // answer, which may still name snapshots that failed.
    struct Result {
        std::optional<QString> errorKey;  // a refusal before anything was asked to go
        std::optional<QString> callError;
        SnapshotBackend::Deletion deletion;
        std::optional<qint64> reclaimed;  // none: no figure that can be trusted
    };
    QPointer<DeepCleanStore> self(this);
    // The helper's calls block, so the conversation runs off the GUI thread; its ending comes back to it.
    Workers::runNow([self, names, backend = deps_.snapshotBackend] {
        Result result;
        // The version is asked for only once the helper is enabled, and a version that cannot be
        // learned counts as outdated.
        if (!backend.helperEnabled()) {
            result.errorKey = QStringLiteral("snapshot.helperRequired");
        } else if (const auto version = backend.helperVersion(); !version || *version < minimumHelperVersion) {
            result.errorKey = QStringLiteral("snapshot.helperOutdated");
        } else {
            // Read on the snapshots' own volumes; the helper returns once btrfs has freed the space. A volume
            // that gained nothing (or lost space to other writes meanwhile) gives no figure rather than a wrong one.
            const auto before = backend.volumeAvailableBytes(names);
            auto deletion = backend.deleteSnapshots(names);
            if (!deletion) {
                result.callError = deletion.error();
            } else {
                result.deletion = std::move(*deletion);
                const auto after = backend.volumeAvailableBytes(names);
                // Free space going from 10,000 to 14,096 bytes reports 4,096; an equal or lower
                // second reading, or a missing one, leaves `reclaimed` empty.
                if (before && after && *after - *before >= 1)
                    result.reclaimed = *after - *before;
            }
        }
        // The names travel along for the count in the failure text.
        postToGui(self, [names, result = std::move(result)](DeepCleanStore& store) {
            if (result.errorKey || result.callError) {
                store.state_.messages.snapshotError =
                    result.errorKey ? store.text(*result.errorKey, {})
                                    : OutsideWords::said(*result.callError, LanguageStore::shared().bundle());
            } else {
                const QSet<QString> deleted(result.deletion.deleted.begin(), result.deletion.deleted.end());
                if (store.state_.snapshots.list.removeIf([&](const auto& s) { return deleted.contains(s.name); }) > 0)
                    emit store.snapshotsChanged();
                // Subtracted rather than cleared: of three chosen with two deleted, the third
                // stays chosen for another try, as does anything ticked meanwhile.
                store.state_.snapshots.selectedNames.subtract(deleted);
                emit store.selectedSnapshotNamesChanged();
                const int failures = int(result.deletion.failures.size());
                if (!deleted.isEmpty()) {
                    store.state_.messages.snapshot =
                        result.reclaimed
                            ? store.text(QStringLiteral("snapshot.done"),
                                         {int(deleted.size()), SizeAccountant::format(*result.reclaimed).text()})
                            : store.text(QStringLiteral("snapshot.doneNoSize"), {int(deleted.size())});
                    if (failures > 0)
                        store.state_.messages.snapshotError = store.text(QStringLiteral("snapshot.failed"), {failures});
                } else {
                    // When the helper reports neither deletions nor failures, every name asked for
                    // counts as failed.
                    store.state_.messages.snapshotError =
                        store.text(QStringLiteral("snapshot.failed"), {failures > 0 ? failures : int(names.size())});
                }
            }
            emit store.messagesChanged();
            // Refusal, failure and success all pass here, so the next deletion can start.
            store.state_.snapshots.isDeleting = false;
            emit store.snapshotStateChanged();
        });
    });
}

}  // namespace tarnwick
