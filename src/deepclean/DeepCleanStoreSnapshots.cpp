#include "deepclean/DeepCleanStore.h"

#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "core/OutsideWords.h"
#include "cleanup/executor/HelperClient.h"
#include "deepclean/TransferDestination.h"
#include "platform/HelperServiceManager.h"
#include "scan/DiskSpace.h"
#include "platform/AppPaths.h"
#include "platform/Bookmark.h"
#include "platform/FolderChooser.h"
#include "platform/MountInfo.h"
#include "platform/Defaults.h"
#include "platform/DirWalker.h"
#include "platform/FileIdentity.h"
#include "platform/Format.h"
#include "platform/Recycler.h"
#include "platform/UniqueFd.h"
#include "platform/Workers.h"
#include "scan/SizeAccountant.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

// The local snapshots: listing, choosing and deleting them.
namespace tarnwick {

bool DeepCleanStore::allSnapshotsSelected() const
{
    return !snapshots_.isEmpty() && std::all_of(snapshots_.begin(), snapshots_.end(),
                                                [&](const auto& s) { return selectedSnapshotNames_.contains(s.name); });
}

void DeepCleanStore::toggleSnapshot(const SnapshotScanner::LocalSnapshot& snapshot)
{
    if (!selectedSnapshotNames_.remove(snapshot.name))
        selectedSnapshotNames_.insert(snapshot.name);
    emit selectedSnapshotNamesChanged();
}

void DeepCleanStore::selectAllSnapshots(bool all)
{
    selectedSnapshotNames_.clear();
    if (all)
        for (const auto& s : snapshots_)
            selectedSnapshotNames_.insert(s.name);
    emit selectedSnapshotNamesChanged();
}

void DeepCleanStore::refreshSnapshots()
{
    if (snapshotTask_)
        snapshotTask_->cancel();
    isScanningSnapshots_ = true;
    hasScannedSnapshots_ = false;
    snapshotListingError_.reset();
    emit snapshotStateChanged();
    snapshotError_.reset();
    snapshotMessage_.reset();
    emit messagesChanged();
    selectedSnapshotNames_.clear();
    emit selectedSnapshotNamesChanged();

    auto flag = std::make_shared<CancellationFlag>();
    snapshotTask_ = flag;
    QPointer<DeepCleanStore> self(this);
    Workers::runNow([self, flag, list = deps_.snapshotBackend.list] {
        SnapshotScanner::Listing listing = list();
        if (flag->isCancelled())
            return;
        postToGui(self, [flag, listing = std::move(listing)](DeepCleanStore& store) {
            if (flag->isCancelled())
                return;
            store.snapshots_ = listing.snapshots;
            emit store.snapshotsChanged();
            store.snapshotError_ = SnapshotScanner::errorText(listing, LanguageStore::shared().bundle());
            emit store.messagesChanged();
            if (listing.snapshots.isEmpty())
                store.snapshotListingError_ = store.snapshotError_;
            store.isScanningSnapshots_ = false;
            store.hasScannedSnapshots_ = true;
            emit store.snapshotStateChanged();
        });
    });
}

void DeepCleanStore::deleteSelectedSnapshots()
{
    if (isDeletingSnapshots_)
        return;
    const QStringList names(selectedSnapshotNames_.begin(), selectedSnapshotNames_.end());
    if (names.isEmpty())
        return;
    isDeletingSnapshots_ = true;
    emit snapshotStateChanged();
    snapshotError_.reset();
    snapshotMessage_.reset();
    emit messagesChanged();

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
                if (before && after && *after - *before >= 1)
                    result.reclaimed = *after - *before;
            }
        }
        postToGui(self, [names, result = std::move(result)](DeepCleanStore& store) {
            if (result.errorKey || result.callError) {
                store.snapshotError_ =
                    result.errorKey ? store.text(*result.errorKey, {})
                                    : OutsideWords::said(*result.callError, LanguageStore::shared().bundle());
            } else {
                const QSet<QString> deleted(result.deletion.deleted.begin(), result.deletion.deleted.end());
                if (store.snapshots_.removeIf([&](const auto& s) { return deleted.contains(s.name); }) > 0)
                    emit store.snapshotsChanged();
                store.selectedSnapshotNames_.subtract(deleted);
                emit store.selectedSnapshotNamesChanged();
                const int failures = int(result.deletion.failures.size());
                if (!deleted.isEmpty()) {
                    store.snapshotMessage_ =
                        result.reclaimed ? store.text(QStringLiteral("snapshot.done"),
                                                      {int(deleted.size()), SizeAccountant::format(*result.reclaimed).text()})
                                         : store.text(QStringLiteral("snapshot.doneNoSize"), {int(deleted.size())});
                    if (failures > 0)
                        store.snapshotError_ = store.text(QStringLiteral("snapshot.failed"), {failures});
                } else {
                    store.snapshotError_ =
                        store.text(QStringLiteral("snapshot.failed"), {failures > 0 ? failures : int(names.size())});
                }
            }
            emit store.messagesChanged();
            store.isDeletingSnapshots_ = false;
            emit store.snapshotStateChanged();
        });
    });
}

}  // namespace tarnwick
