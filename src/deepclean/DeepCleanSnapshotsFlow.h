#pragma once
#include "deepclean/DeepCleanStoreDependencies.h"
#include "deepclean/SnapshotScanner.h"

#include <QObject>

#include <memory>

namespace tarnwick {

class CancellationFlag;
class DeepCleanContext;
class DeepCleanStateHolder;
class HelperClient;

// The snapshots tab: listing this system's local snapshots, choosing them, and deleting the chosen ones
// through the helper, with the space that came free where the volumes give a figure that can be trusted.
// The backend's calls block, so each runs on a worker and its ending comes back to the GUI thread.
class DeepCleanSnapshotsFlow final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 minimumHelperVersion = 2;

    // Each empty part of the backend is the real thing, through `helper` (null: the shared client).
    DeepCleanSnapshotsFlow(const DeepCleanContext& context, DeepCleanStateHolder& state,
                           DeepCleanSnapshotBackend backend, HelperClient* helper);
    ~DeepCleanSnapshotsFlow() override;

    // Lists the snapshots again, dropping the running listing, the selection and the snapshot banners.
    void refresh();
    // Stops the running listing; a deletion that runs ends on its own.
    void cancel();
    void toggle(const SnapshotScanner::LocalSnapshot& snapshot);
    // Selects every listed snapshot, or none.
    void selectAll(bool all);
    // Asks the helper to delete the selected snapshots, refused when it is not enabled or older than
    // `minimumHelperVersion`; one deletion at a time.
    void deleteSelected();

signals:
    void listChanged();
    void statusChanged();  // isScanning, hasScanned, isDeleting
    void selectedNamesChanged();

private:
    const DeepCleanContext& context_;
    DeepCleanStateHolder& state_;
    DeepCleanSnapshotBackend backend_;
    std::shared_ptr<CancellationFlag> listing_;
};

}  // namespace tarnwick
