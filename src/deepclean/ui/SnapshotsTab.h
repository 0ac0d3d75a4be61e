#pragma once
#include "deepclean/DeepCleanStore.h"
#include "deepclean/ui/DeepCleanTab.h"

#include <functional>

class QCheckBox;

namespace tarnwick {

class WrappingLabel;

// The snapshots tab: the local snapshots with a selection, and asking the window to confirm deleting
// the selected ones.
class SnapshotsTab final : public DeepCleanTab {
    Q_OBJECT
public:
    SnapshotsTab(DeepCleanStore& store, std::function<void()> requestDeleteConfirm, QWidget* parent = nullptr);

private:
    QVBoxLayout* buildHeader();
    void buildList();
    void buildFooter();
    // What the tab shows again when the snapshots, the messages or the language change.
    void watchChanges();
    struct Row {
        QCheckBox* box;
        QString name;
    };
    void retext();
    void sync();
    void rebuildRows();
    void syncSelection();
    void rebuildBanners();
    // The listing failed and found nothing: the page says why, and no banner repeats it.
    bool listingFailedShown() const;

    std::function<void()> requestDeleteConfirm_;
    WrappingLabel* warning_ = nullptr;
    QLabel* count_ = nullptr;
    QCheckBox* selectAll_ = nullptr;
    QLabel* selectAllText_ = nullptr;
    QLabel* dateTitle_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QList<QWidget*> rowWidgets_;
    QList<Row> rows_;
    QLabel* selected_ = nullptr;
    QWidget* deletingBox_ = nullptr;
    QLabel* deletingText_ = nullptr;
    StyledButton* delete_ = nullptr;
    EmptyState* unavailable_ = nullptr;
};

}  // namespace tarnwick
