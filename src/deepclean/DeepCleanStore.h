#pragma once
#include "deepclean/DeepCleanState.h"
#include "deepclean/DuplicateScanner.h"
#include "deepclean/LargeFileScanner.h"
#include "deepclean/SnapshotScanner.h"
#include "deepclean/TransferService.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwick {

class CancellationFlag;
class Defaults;
class HelperClient;
class MountInfo;
class Recycler;
struct RecycleError;

// State of the deep-clean window: the selected tab, the large-file and duplicate scans with their
// progress, results and selections, and moving chosen files to the Trash. Lives on the GUI thread;
// scans run on a thread pool, each with its own flag and parameters, and reach the store only
// through a guarded pointer, so a closed window drops their late results.
class DeepCleanStore : public QObject {
    Q_OBJECT
public:
    using Tab = DeepCleanState::Tab;
    static QString rawValue(Tab tab);
    static std::optional<Tab> tabFromRawValue(const QString& raw);
    static const QList<Tab>& allTabs();

    using LargeFileScan = std::function<QList<LargeFileScanner::Item>(
        qint64 minSize, std::optional<int> olderThanDays, int limit, const QStringList& roots,
        const CancellationFlag& flag, const std::function<void(int)>& progress,
        std::chrono::system_clock::time_point now)>;
    using DuplicateScan =
        std::function<DuplicateScanner::Result(qint64 minSize, const QStringList& roots, int maxFiles, int maxGroups,
                                               const CancellationFlag& flag, const std::function<void(int)>& progress)>;

    // The snapshot listing and the helper's side of deleting; each empty one uses the real thing.
    struct SnapshotBackend {
        std::function<SnapshotScanner::Listing()> list;  // this system's tool, stopped after 10 s
        std::function<bool()> helperEnabled;             // the helper service's status is enabled
        std::function<std::optional<qint64>()> helperVersion;
        struct Deletion {
            QStringList deleted;
            QMap<QString, QString> failures;
        };
        std::function<std::expected<Deletion, QString>(const QStringList&)> deleteSnapshots;
        // Free bytes of the volumes that hold the named snapshots, each volume once; none when one of them is not
        // known or cannot be read.
        std::function<std::optional<qint64>(const QStringList& names)> volumeAvailableBytes;
    };

    struct Dependencies {
        LargeFileScan largeFileScan;                                   // empty: LargeFileScanner::scan
        DuplicateScan duplicateScan;                                   // empty: DuplicateScanner::scan
        Recycler* recycler = nullptr;                                  // must outlive the store
        Defaults* defaults = nullptr;                                  // null: the standard defaults
        QString home;                                                  // empty: the user's home folder
        std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
        std::shared_ptr<const MountInfo> mounts;                       // null: the system's mount table
        QString sysRoot;                                               // empty: /sys
        // Clock, free-space reader and hooks of the copy; its recycler is the store's.
        TransferService::Options transferOptions;
        HelperClient* helper = nullptr;  // must outlive the store; null: the shared client
        SnapshotBackend snapshotBackend;
    };

    static constexpr qint64 minimumHelperVersion = 2;

    inline static const QString minSizeKey = QStringLiteral("deepClean.minSizeBytes");
    inline static const QString bookmarkKey = QStringLiteral("deepClean.transferDestination");
    inline static const QString pathKey = bookmarkKey + QStringLiteral(".path");
    static constexpr qint64 defaultMinSize = DeepCleanState::defaultMinSize;
    static constexpr int largeFileLimit = 300;
    static constexpr qint64 duplicateMinSize = 10'000'000;
    static constexpr int duplicateMaxFiles = 200'000;
    static constexpr int duplicateMaxGroups = 200;

    explicit DeepCleanStore(Dependencies dependencies, QObject* parent = nullptr);
    ~DeepCleanStore() override;

    // Published state; each part announces its changes with the signals below.
    const DeepCleanState& state() const { return state_; }
    void setTab(Tab tab);

    // The large-file tab.
    void setMinSizeBytes(qint64 bytes);
    void setOlderThanDays(int days);
    // The duplicates tab.
    void setSelectedDuplicatePaths(const QSet<QString>& paths);
    // The snapshots tab.
    void toggleSnapshot(const SnapshotScanner::LocalSnapshot& snapshot);
    void selectAllSnapshots(bool all);
    void refreshSnapshots();
    void deleteSelectedSnapshots();

    void startLargeFileScan();
    void cancelLargeFileScan();
    void scanDuplicates();
    void cancelDuplicateScan();
    void cancelAll();
    void toggle(const LargeFileScanner::Item& item);
    void toggleDuplicate(const DuplicateScanner::FileItem& file);
    void selectAllLargeFiles(bool all);
    void trashSelectedLargeFiles();
    void trashSelectedDuplicates();
    void clearMessages();
    // Closing one banner clears only its message.
    enum class Message { transfer, error, destination, snapshot, snapshotError };
    void clearMessage(Message which);

    void loadSavedDestination();
    std::optional<QString> validateDestination(const QString& folder) const;
    // Where a folder chooser for the destination opens: the destination, else the home.
    QString destinationStartFolder() const;
    // The folder the user chose: kept and remembered when it can receive the transfer, else refused with why.
    void useChosenDestination(const QString& folder);
    void startTransfer();
    void cancelTransfer();

signals:
    void tabChanged();
    void largeFilesChanged();  // also largeFileSkippedRoots
    void isScanningChanged();
    void hasScannedChanged();
    void scanProgressChanged();
    void selectedPathsChanged();
    void minSizeBytesChanged();
    void olderThanDaysChanged();
    void duplicateGroupsChanged();  // also duplicatesCut and duplicateSkippedRoots
    void isScanningDuplicatesChanged();
    void hasScannedDuplicatesChanged();
    void duplicateProgressChanged();
    void selectedDuplicatePathsChanged();
    void messagesChanged();  // transferMessage, errorMessage, destinationError, snapshotMessage, snapshotError
    void destinationRootChanged();
    void isTransferringChanged();
    void transferProgressChanged();  // transferProgress and transferLabel
    void snapshotsChanged();
    void snapshotStateChanged();  // isScanningSnapshots, hasScannedSnapshots, isDeletingSnapshots
    void selectedSnapshotNamesChanged();

private:
    Defaults& defaults() const;
    QString text(const QString& key, const QVariantList& args) const;
    // One line of a failure message: the file's name and why it stayed.
    QString failedItemText(const QString& path, const RecycleError& reason) const;
    void setMessages(std::optional<QString> transfer, std::optional<QString> error);
    const MountInfo& mounts() const;
    void completeTransfer(const TransferService::Outcome& outcome);

    Dependencies deps_;
    DeepCleanState state_;
    std::shared_ptr<CancellationFlag> duplicateCancellation_;
    std::shared_ptr<CancellationFlag> cancellation_;
    std::shared_ptr<CancellationFlag> transferCancellation_;
    std::shared_ptr<CancellationFlag> snapshotTask_;
};

}  // namespace tarnwick
