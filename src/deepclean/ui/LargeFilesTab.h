#pragma once
#include "deepclean/DeepCleanStore.h"
#include "deepclean/ui/DeepCleanWidgets.h"

#include <QHash>
#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tarnwick {

class BannerStack;
class ElidedLabel;
class EmptyState;
class ScanningPlaceholder;
class StyledButton;
class WrappingLabel;

// The large-files tab: size and age filters, the list of the largest files, and the bar that moves the
// selected ones to the Trash or to an external disk. Everything shown is read from the store.
class LargeFilesTab final : public QWidget {
    Q_OBJECT
public:
    LargeFilesTab(DeepCleanStore& store, DeepCleanContext context, std::function<void()> requestTrashConfirm,
                  QWidget* parent = nullptr);

    // Rows are built as the list scrolls; these many exist now.
    int builtRowCount() const { return int(rows_.size()); }
    // Opens the user's Trash folder in the file manager.
    void openTrash();

private:
    struct Row {
        QWidget* widget = nullptr;
        QCheckBox* check = nullptr;
    };
    void retext();
    void sync();
    void rebuildRows();
    void buildMoreRows();
    void syncSelection();
    void rebuildBanners();
    QWidget* buildRow(const LargeFileScanner::Item& item);
    QWidget* buildToolbar();
    QWidget* buildList();
    QWidget* buildProgressBand();
    QWidget* buildActionBar();

    DeepCleanStore& store_;
    DeepCleanContext context_;
    std::function<void()> requestTrashConfirm_;

    QLabel* minSizeLabel_ = nullptr;
    QComboBox* sizeMenu_ = nullptr;
    QLabel* agedLabel_ = nullptr;
    QComboBox* ageMenu_ = nullptr;
    QWidget* scanningBox_ = nullptr;
    QLabel* scanningText_ = nullptr;
    QPushButton* cancelScan_ = nullptr;
    StyledButton* scanButton_ = nullptr;

    QStackedWidget* content_ = nullptr;
    ScanningPlaceholder* placeholder_ = nullptr;
    QLabel* skipped_ = nullptr;
    EmptyState* empty_ = nullptr;
    QWidget* list_ = nullptr;
    QCheckBox* selectAll_ = nullptr;
    QLabel* listSummary_ = nullptr;
    QLabel* modifiedTitle_ = nullptr;
    QLabel* sizeTitle_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    QList<LargeFileScanner::Item> shownItems_;
    QList<Row> rows_;

    QWidget* band_ = nullptr;
    QProgressBar* bandProgress_ = nullptr;
    ElidedLabel* bandText_ = nullptr;

    QWidget* hintRow_ = nullptr;
    WrappingLabel* hintText_ = nullptr;
    StyledButton* hintChoose_ = nullptr;
    BannerStack* banners_ = nullptr;
    QLabel* destinationTitle_ = nullptr;
    ElidedLabel* destinationText_ = nullptr;
    QPushButton* changeDisk_ = nullptr;
    QLabel* selectedSummary_ = nullptr;
    StyledButton* cancelTransfer_ = nullptr;
    StyledButton* trashButton_ = nullptr;
    StyledButton* transferButton_ = nullptr;
    QLabel* tip_ = nullptr;
};

}  // namespace tarnwick
