#pragma once
#include "deepclean/DeepCleanStoreDependencies.h"
#include "deepclean/DuplicateScanner.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

namespace tarnwick {

class CancellationFlag;
class DeepCleanContext;
class DeepCleanStateHolder;

// The duplicates tab: the search for identical files in the document folders, its progress and groups,
// the selection of extra copies, and moving them to the Trash while the copy each group keeps is still
// there as the search saw it. Each search has its own flag; a newer one or a cancel drops what an older one
// still sends.
class DeepCleanDuplicatesFlow final : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 minSize = 10'000'000;
    static constexpr int maxFiles = 200'000;
    static constexpr int maxGroups = 200;

    DeepCleanDuplicatesFlow(const DeepCleanContext& context, DeepCleanStateHolder& state, DeepCleanDuplicateScan scan);
    ~DeepCleanDuplicatesFlow() override;

    // Starts a new search, dropping the running one, the groups, the selection and the banners.
    void scan();
    // Stops the running search; what it would still have found is dropped.
    void cancel();
    void toggle(const DuplicateScanner::FileItem& file);
    void setSelectedPaths(const QSet<QString>& paths);
    // Moves the selected copies to the Trash, never a group's first file, and only those that are unchanged
    // since the search while the group's first file is too; the groups lose what went, and the result
    // banner says what came free (a copy whose data another name keeps frees nothing).
    void trashSelected();

signals:
    void groupsChanged();  // also cut and skippedRoots
    void isScanningChanged();
    void hasScannedChanged();
    void progressChanged();
    void selectedPathsChanged();

private:
    const DeepCleanContext& context_;
    DeepCleanStateHolder& state_;
    DeepCleanDuplicateScan scan_;
    std::shared_ptr<CancellationFlag> cancellation_;
};

}  // namespace tarnwick
