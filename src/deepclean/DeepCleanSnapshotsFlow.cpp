/*
 * Lists the local snapshots and deletes the chosen ones, each on a worker whose outcome is applied
 * to the shared state on the GUI thread. The constructor fills the backend functions the caller
 * left empty, so the other methods call them without checking. Listing and deleting guard
 * themselves differently: a newer refresh() displaces the older one through its cancellation flag,
 * while a running deletion turns a second one away through isDeleting. Both clear the snapshot
 * banners at the start and report through them at the end.
 */
#include "deepclean/DeepCleanSnapshotsFlow.h"

#include "cleanup/executor/HelperClient.h"
#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "core/OutsideWords.h"
#include "deepclean/DeepCleanContext.h"
#include "deepclean/DeepCleanStateHolder.h"
#include "platform/system/HelperServiceManager.h"
#include "platform/fs/MountInfo.h"
#include "platform/system/Workers.h"
#include "scan/DiskSpace.h"
#include "scan/SizeAccountant.h"
#include "scan/SystemCategoriesLoader.h"

#include <QPointer>

#include <algorithm>

namespace tarnwick {

DeepCleanSnapshotsFlow::DeepCleanSnapshotsFlow(const DeepCleanContext& context, DeepCleanStateHolder& state,
                                               DeepCleanSnapshotBackend backend, HelperClient* helper)
    : context_(context), state_(state), backend_(std::move(backend))
{
    // The shared client is looked up at each call, so constructing the flow does not touch it. A
    // given helper is captured as a bare pointer and must outlive the workers that run copies of
    // these functions.
    auto client = [helper]() -> HelperClient& { return helper ? *helper : HelperClient::shared(); };
    if (!backend_.helperEnabled)
        backend_.helperEnabled = [client] { return client().services().status() == HelperServiceStatus::enabled; };
    if (!backend_.list) {
        SnapshotScanner::Sources sources;
        // This copies the function, so helperEnabled has to be filled in before this point; one
        // supplied by the caller then governs the default listing too.
        sources.helperEnabled = backend_.helperEnabled;
        sources.helperListing = [client]() -> std::expected<QJsonObject, QString> {
            auto reply = client().listLocalSnapshots();
            if (!reply)
                return std::unexpected(HelperClient::description(reply.error()));
            return *reply;
        };
        backend_.list = [sources] { return SnapshotScanner::listOnThisSystem(std::chrono::seconds(10), sources); };
    }
    if (!backend_.helperVersion)
        backend_.helperVersion = [client] { return client().protocolVersion(); };
    if (!backend_.deleteSnapshots) {
        backend_.deleteSnapshots =
            [client](const QStringList& names) -> std::expected<DeepCleanSnapshotBackend::Deletion, QString> {
            auto result = client().deleteLocalSnapshots(names);
            if (!result)
                return std::unexpected(HelperClient::description(result.error()));
            return DeepCleanSnapshotBackend::Deletion{result->deleted, result->failures};
        };
    }
    if (!backend_.volumeAvailableBytes) {
        // Adds up the free bytes of the distinct volumes behind the names. One unreadable volume
        // makes the whole answer none, since a partial sum could not be compared with another
        // reading. The mounts are captured at construction, so the worker need not reach into
        // context_.
        backend_.volumeAvailableBytes =
            [mounts = context_.sharedMounts()](const QStringList& names) -> std::optional<qint64> {
            const auto folders = SnapshotScanner::volumesOf(names, std::chrono::seconds(10));
            if (!folders)
                return std::nullopt;
            // btrfs shows each subvolume as a device of its own: two configurations may share one volume.
            QStringList volumes;
            // Keeps the first folder of each volume. With two folders on one volume that has 40 GB
            // free the total is 40, not 80; counting it twice would also show 2 GB freed as 4.
            for (const QString& folder : *folders)
                if (std::none_of(volumes.begin(), volumes.end(),
                                 [&](const QString& v) { return onSameVolume(v, folder, *mounts); }))
                    volumes << folder;
            qint64 total = 0;
            for (const QString& volume : volumes) {
                const auto space = DiskSpace::snapshot(volume);
                if (!space)
                    return std::nullopt;
                total += space->availableBytes;
            }
            return total;
        };
    }
}

DeepCleanSnapshotsFlow::~DeepCleanSnapshotsFlow() = default;

void DeepCleanSnapshotsFlow::toggle(const SnapshotScanner::LocalSnapshot& snapshot)
{
    auto& selected = state_.edit().snapshots.selectedNames;
    if (!selected.remove(snapshot.name))
        selected.insert(snapshot.name);
    emit selectedNamesChanged();
}

void DeepCleanSnapshotsFlow::selectAll(bool all)
{
    auto& snapshots = state_.edit().snapshots;
    // Cleared in both cases, so selecting all also drops names that are no longer listed.
    snapshots.selectedNames.clear();
    if (all)
        for (const auto& s : snapshots.list)
            snapshots.selectedNames.insert(s.name);
    emit selectedNamesChanged();
}

// The old list stays in place until the new one arrives; only its selection, status and banners
// are reset.
void DeepCleanSnapshotsFlow::refresh()
{
    // Null until the first refresh().
    if (listing_)
        listing_->cancel();
    auto& snapshots = state_.edit().snapshots;
    snapshots.isScanning = true;
    snapshots.hasScanned = false;
    snapshots.listingError.reset();
    emit statusChanged();
    state_.editMessages([](DeepCleanState::Messages& m) {
        m.snapshotError.reset();
        m.snapshot.reset();
    });
    snapshots.selectedNames.clear();
    emit selectedNamesChanged();

    auto flag = std::make_shared<CancellationFlag>();
    listing_ = flag;
    QPointer<DeepCleanSnapshotsFlow> self(this);
    Workers::runNow([self, flag, list = backend_.list] {
        SnapshotScanner::Listing listing = list();
        if (flag->isCancelled())
            return;
        postToGui(self, [flag, listing = std::move(listing)](DeepCleanSnapshotsFlow& flow) {
            // The check on the worker merely spares a needless post. This one decides, because
            // cancel() or another refresh() can come between posting and delivery.
            if (flag->isCancelled())
                return;
            auto& snapshots = flow.state_.edit().snapshots;
            snapshots.list = listing.snapshots;
            emit flow.listChanged();
            // The text is made on the GUI thread at delivery, in the language that is set by then.
            const auto error = SnapshotScanner::errorText(listing, LanguageStore::shared().bundle());
            flow.state_.editMessages([&](DeepCleanState::Messages& m) { m.snapshotError = error; });
            // A listing can bring both snapshots and an error. The banner gets the error either
            // way, but listingError takes it only when no snapshot came, and otherwise keeps the
            // empty value refresh() gave it.
            if (listing.snapshots.isEmpty())
                snapshots.listingError = error;
            snapshots.isScanning = false;
            snapshots.hasScanned = true;
            emit flow.statusChanged();
        });
    });
}

void DeepCleanSnapshotsFlow::cancel()
{
    if (listing_)
        listing_->cancel();
    // The cancelled listing returns before it could reset isScanning, so it is reset here.
    // isDeleting is left to the deletion itself.
    if (auto& snapshots = state_.edit().snapshots; snapshots.isScanning) {
        snapshots.isScanning = false;
        emit statusChanged();
    }
}

void DeepCleanSnapshotsFlow::deleteSelected()
{
    auto& snapshots = state_.edit().snapshots;
    // Set and tested on the GUI thread alone, so a plain bool is enough to keep a second deletion
    // out until the first has reported back.
    if (snapshots.isDeleting)
        return;
    // The worker gets this copy, as the selection may change while it runs.
    const QStringList names(snapshots.selectedNames.begin(), snapshots.selectedNames.end());
    if (names.isEmpty())
        return;
    snapshots.isDeleting = true;
    emit statusChanged();
    state_.editMessages([](DeepCleanState::Messages& m) {
        m.snapshotError.reset();
        m.snapshot.reset();
    });

    // Carries the outcome from the worker to the GUI thread. At most one of errorKey and callError
    // is set, and the other two fields count only when neither is. errorKey names a text of the
    // program; callError holds words from the helper and goes through OutsideWords before it is
    // shown.
    struct Result {
        std::optional<QString> errorKey;  // a refusal before anything was asked to go
        std::optional<QString> callError;
        DeepCleanSnapshotBackend::Deletion deletion;
        std::optional<qint64> reclaimed;  // none: no figure that can be trusted
    };
    QPointer<DeepCleanSnapshotsFlow> self(this);
    // The helper's calls block, so the conversation runs off the GUI thread; its ending comes back to it.
    Workers::runNow([self, names, backend = backend_] {
        Result result;
        // The version is asked only of an enabled helper. No answer counts as outdated, just like
        // version 1 against the minimum of 2.
        if (!backend.helperEnabled()) {
            result.errorKey = QStringLiteral("snapshot.helperRequired");
        } else if (const auto version = backend.helperVersion(); !version || *version < minimumHelperVersion) {
            result.errorKey = QStringLiteral("snapshot.helperOutdated");
        } else {
            // Read on the snapshots' own volumes; the helper returns once btrfs has freed the space. A volume
            // that gained nothing (or lost space to other writes meanwhile) gives no figure rather than a wrong one.
            const auto before = backend.volumeAvailableBytes(names);
            // The first reading must be taken before this call, or there is nothing to compare the
            // second one with.
            auto deletion = backend.deleteSnapshots(names);
            if (!deletion) {
                result.callError = deletion.error();
            } else {
                result.deletion = std::move(*deletion);
                const auto after = backend.volumeAvailableBytes(names);
                // Both readings are needed: 100 GB before and 103 after give 3, while 100 and 100,
                // or 100 and 99, give no figure.
                if (before && after && *after - *before >= 1)
                    result.reclaimed = *after - *before;
            }
        }
        postToGui(self, [names, result = std::move(result)](DeepCleanSnapshotsFlow& flow) {
            const DeepCleanContext& context = flow.context_;
            auto& snapshots = flow.state_.edit().snapshots;
            std::optional<QString> done;
            std::optional<QString> error;
            if (result.errorKey || result.callError) {
                error = result.errorKey ? context.text(*result.errorKey)
                                        : OutsideWords::said(*result.callError, LanguageStore::shared().bundle());
            } else {
                // Only names the helper reports as deleted leave the list and the selection; the
                // others stay selected.
                const QSet<QString> deleted(result.deletion.deleted.begin(), result.deletion.deleted.end());
                if (snapshots.list.removeIf([&](const auto& s) { return deleted.contains(s.name); }) > 0)
                    emit flow.listChanged();
                snapshots.selectedNames.subtract(deleted);
                emit flow.selectedNamesChanged();
                const int failures = int(result.deletion.failures.size());
                if (!deleted.isEmpty()) {
                    done = result.reclaimed
                               ? context.text(QStringLiteral("snapshot.done"),
                                              {int(deleted.size()), SizeAccountant::format(*result.reclaimed).text()})
                               : context.text(QStringLiteral("snapshot.doneNoSize"), {int(deleted.size())});
                    // A partial success sets both banners: with 3 deleted and 1 failed, the result
                    // names 3 and the error 1.
                    if (failures > 0)
                        error = context.text(QStringLiteral("snapshot.failed"), {failures});
                } else {
                    // The helper may report neither deletions nor failures. All requested names
                    // then count as failed, so 2 names give 2 instead of 0.
                    error =
                        context.text(QStringLiteral("snapshot.failed"), {failures > 0 ? failures : int(names.size())});
                }
            }
            // A banner without a new text is left alone: a listing that finished during the
            // deletion may have set snapshotError, and a success should not wipe it.
            flow.state_.editMessages([&](DeepCleanState::Messages& m) {
                if (done)
                    m.snapshot = done;
                if (error)
                    m.snapshotError = error;
            });
            // Reset last, so a listener to statusChanged() finds the list, selection and banners
            // already settled.
            snapshots.isDeleting = false;
            emit flow.statusChanged();
        });
    });
}

}  // namespace tarnwick
