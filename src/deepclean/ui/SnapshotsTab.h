#pragma once
#include "deepclean/DeepCleanStore.h"
#include "deepclean/ui/DeepCleanWidgets.h"

#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace tarnwick {

class BannerStack;
class EmptyState;
class ScanningPlaceholder;
class StyledButton;
class WrappingLabel;

// The snapshots tab: the local snapshots with a selection, and asking the window to confirm deleting
// the selected ones.
class SnapshotsTab final : public QWidget {
    Q_OBJECT
public:
    SnapshotsTab(DeepCleanStore& store, std::function<void()> requestDeleteConfirm, QWidget* parent = nullptr);

private:
    struct Row {
        QCheckBox* box;
        QString name;
    };
    void retext();
    void sync();
    void rebuildRows();
    void syncSelection();
    void rebuildBanners();

    DeepCleanStore& store_;
    std::function<void()> requestDeleteConfirm_;
    WrappingLabel* warning_ = nullptr;
    QWidget* scanningBox_ = nullptr;
    QLabel* scanningText_ = nullptr;
    StyledButton* scanButton_ = nullptr;
    QLabel* count_ = nullptr;
    QStackedWidget* content_ = nullptr;
    ScanningPlaceholder* placeholder_ = nullptr;
    EmptyState* empty_ = nullptr;
    QWidget* list_ = nullptr;
    QCheckBox* selectAll_ = nullptr;
    QLabel* selectAllText_ = nullptr;
    QLabel* dateTitle_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QList<QWidget*> rowWidgets_;
    QList<Row> rows_;
    BannerStack* banners_ = nullptr;
    QLabel* selected_ = nullptr;
    QWidget* deletingBox_ = nullptr;
    QLabel* deletingText_ = nullptr;
    StyledButton* delete_ = nullptr;
    QLabel* tip_ = nullptr;
};

}  // namespace tarnwick
