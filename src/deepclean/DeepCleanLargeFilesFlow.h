#pragma once
#include "deepclean/DeepCleanStoreDependencies.h"
#include "deepclean/LargeFileScanner.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

namespace tarnwick {

class CancellationFlag;
class DeepCleanContext;
class DeepCleanStateHolder;

// The large-files tab: the scan of the document folders with its filters (the minimum size, kept in the
// settings, and the age), its progress and result, the selection, and moving the chosen files to the
// Trash. Each scan has its own flag; a newer scan or a cancel drops what an older one still sends.
class DeepCleanLargeFilesFlow final : public QObject {
    Q_OBJECT
public:
    inline static const QString minSizeKey = QStringLiteral("deepClean.minSizeBytes");
    static constexpr int limit = 300;  // files listed at most

    // Reads the kept minimum size; a size other than the offered ones leaves the default, a kept one starts
    // a scan.
    DeepCleanLargeFilesFlow(const DeepCleanContext& context, DeepCleanStateHolder& state, DeepCleanLargeFileScan scan);
    ~DeepCleanLargeFilesFlow() override;

    // Each changed filter is kept (the size in the settings) and starts a new scan.
    void setMinSizeBytes(qint64 bytes);
    void setOlderThanDays(int days);
    // Starts a new scan, dropping the running one, the list, the selection and the banners.
    void scan();
    // Stops the running scan; what it would still have found is dropped.
    void cancel();
    void toggle(const LargeFileScanner::Item& item);
    // Selects every listed file, or none.
    void selectAll(bool all);
    // Moves the selected files to the Trash, each only while it is still the file the scan recorded, where
    // it recorded it; what stays stays selected, with why in the error banner.
    void trashSelected();
    // Takes files that left for elsewhere off the list and out of the selection.
    void forget(const QSet<QString>& paths);

signals:
    void itemsChanged();  // also skippedRoots
    void isScanningChanged();
    void hasScannedChanged();
    void progressChanged();
    void selectedPathsChanged();
    void minSizeBytesChanged();
    void olderThanDaysChanged();

private:
    const DeepCleanContext& context_;
    DeepCleanStateHolder& state_;
    DeepCleanLargeFileScan scan_;
    std::shared_ptr<CancellationFlag> cancellation_;
};

}  // namespace tarnwick
