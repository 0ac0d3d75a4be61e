#pragma once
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
class FolderChooser;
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
    enum class Tab { largeFiles, duplicates, appData, snapshots };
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
        std::function<std::optional<qint64>()> homeAvailableBytes;  // free bytes of the home's volume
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
        FolderChooser* folderChooser = nullptr;  // must outlive the store; null: choosing does nothing
        // Clock, free-space reader and hooks of the copy; its recycler is the store's.
        TransferService::Options transferOptions;
        HelperClient* helper = nullptr;  // must outlive the store; null: the shared client
        SnapshotBackend snapshotBackend;
    };

    static constexpr qint64 minimumHelperVersion = 2;

    inline static const QString minSizeKey = QStringLiteral("deepClean.minSizeBytes");
    inline static const QString bookmarkKey = QStringLiteral("deepClean.transferDestination");
    inline static const QString pathKey = bookmarkKey + QStringLiteral(".path");
    static constexpr qint64 defaultMinSize = 1'000'000'000;
    static constexpr int largeFileLimit = 300;
    static constexpr qint64 duplicateMinSize = 10'000'000;
    static constexpr int duplicateMaxFiles = 200'000;
    static constexpr int duplicateMaxGroups = 200;

    explicit DeepCleanStore(Dependencies dependencies, QObject* parent = nullptr);
    ~DeepCleanStore() override;

    Tab tab() const { return tab_; }
    void setTab(Tab tab);

    const QList<LargeFileScanner::Item>& largeFiles() const { return largeFiles_; }
    bool isScanning() const { return isScanning_; }
    bool hasScanned() const { return hasScanned_; }
    int scanProgress() const { return scanProgress_; }
    const QSet<QString>& selectedPaths() const { return selectedPaths_; }
    qint64 minSizeBytes() const { return minSizeBytes_; }
    void setMinSizeBytes(qint64 bytes);
    int olderThanDays() const { return olderThanDays_; }
    void setOlderThanDays(int days);
    // Document folders the last large-file scan left out because of a link it would not follow.
    const QStringList& largeFileSkippedRoots() const { return largeFileSkippedRoots_; }

    const QList<DuplicateScanner::Group>& duplicateGroups() const { return duplicateGroups_; }
    bool isScanningDuplicates() const { return isScanningDuplicates_; }
    bool hasScannedDuplicates() const { return hasScannedDuplicates_; }
    int duplicateProgress() const { return duplicateProgress_; }
    const QSet<QString>& selectedDuplicatePaths() const { return selectedDuplicatePaths_; }
    void setSelectedDuplicatePaths(const QSet<QString>& paths);
    // The last duplicate search stopped at a cap: more duplicates may remain than it listed.
    bool duplicatesCut() const { return duplicatesCut_; }
    const QStringList& duplicateSkippedRoots() const { return duplicateSkippedRoots_; }

    const std::optional<QString>& transferMessage() const { return transferMessage_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    const std::optional<QString>& destinationError() const { return destinationError_; }
    const std::optional<QString>& snapshotError() const { return snapshotError_; }
    const std::optional<QString>& snapshotMessage() const { return snapshotMessage_; }

    const std::optional<QString>& destinationRoot() const { return destinationRoot_; }
    bool isTransferring() const { return isTransferring_; }
    double transferProgress() const { return transferProgress_; }
    const QString& transferLabel() const { return transferLabel_; }

    const QList<SnapshotScanner::LocalSnapshot>& snapshots() const { return snapshots_; }
    bool isScanningSnapshots() const { return isScanningSnapshots_; }
    bool hasScannedSnapshots() const { return hasScannedSnapshots_; }
    bool isDeletingSnapshots() const { return isDeletingSnapshots_; }
    const QSet<QString>& selectedSnapshotNames() const { return selectedSnapshotNames_; }
    bool allSnapshotsSelected() const;
    void toggleSnapshot(const SnapshotScanner::LocalSnapshot& snapshot);
    void selectAllSnapshots(bool all);
    void refreshSnapshots();
    void deleteSelectedSnapshots();

    QList<LargeFileScanner::Item> selectedLargeFiles() const;
    qint64 selectedLargeFileBytes() const;
    bool allLargeFilesSelected() const;
    QStringList extraCopyPaths() const;
    QList<DuplicateScanner::FileItem> selectedDuplicateFiles() const;
    qint64 selectedDuplicateBytes() const;
    qint64 totalWastedBytes() const;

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
    void chooseDestination(QWidget* parent = nullptr);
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
    Tab tab_ = Tab::largeFiles;
    QList<LargeFileScanner::Item> largeFiles_;
    QStringList largeFileSkippedRoots_;
    bool isScanning_ = false;
    bool hasScanned_ = false;
    int scanProgress_ = 0;
    QSet<QString> selectedPaths_;
    qint64 minSizeBytes_ = defaultMinSize;
    int olderThanDays_ = 0;
    QList<DuplicateScanner::Group> duplicateGroups_;
    bool duplicatesCut_ = false;
    QStringList duplicateSkippedRoots_;
    bool isScanningDuplicates_ = false;
    bool hasScannedDuplicates_ = false;
    int duplicateProgress_ = 0;
    QSet<QString> selectedDuplicatePaths_;
    std::shared_ptr<CancellationFlag> duplicateCancellation_;
    std::shared_ptr<CancellationFlag> cancellation_;
    std::optional<QString> destinationError_;
    std::optional<QString> destinationRoot_;
    bool isTransferring_ = false;
    double transferProgress_ = 0;
    QString transferLabel_;
    std::shared_ptr<CancellationFlag> transferCancellation_;
    QList<SnapshotScanner::LocalSnapshot> snapshots_;
    bool isScanningSnapshots_ = false;
    bool hasScannedSnapshots_ = false;
    bool isDeletingSnapshots_ = false;
    QSet<QString> selectedSnapshotNames_;
    std::shared_ptr<CancellationFlag> snapshotTask_;
    std::optional<QString> transferMessage_;
    std::optional<QString> errorMessage_;
    std::optional<QString> snapshotError_;
    std::optional<QString> snapshotMessage_;
};

}  // namespace tarnwick
