#pragma once
#include "deepclean/DeepCleanStore.h"
#include "deepclean/ui/DeepCleanTab.h"

#include <QHash>

#include <functional>

class QCheckBox;
class QComboBox;
class QProgressBar;

namespace tarnwick {

class ElidedLabel;
class WrappingLabel;

// The large-files tab: size and age filters, the list of the largest files, and the bar that moves the
// selected ones to the Trash or to an external disk. Everything shown is read from the store.
class LargeFilesTab final : public DeepCleanTab {
    Q_OBJECT
public:
    LargeFilesTab(DeepCleanStore& store, DeepCleanTabContext context, std::function<void()> requestTrashConfirm,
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
    void chooseDestination();
    QWidget* buildRow(const LargeFileScanner::Item& item);
    QWidget* buildToolbar();
    QWidget* buildList();
    QWidget* buildProgressBand();
    QWidget* buildActionBar();

    DeepCleanTabContext context_;
    std::function<void()> requestTrashConfirm_;

    QLabel* minSizeLabel_ = nullptr;
    QComboBox* sizeMenu_ = nullptr;
    QLabel* agedLabel_ = nullptr;
    QComboBox* ageMenu_ = nullptr;

    QLabel* skipped_ = nullptr;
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
    QLabel* destinationTitle_ = nullptr;
    ElidedLabel* destinationText_ = nullptr;
    QPushButton* changeDisk_ = nullptr;
    QLabel* selectedSummary_ = nullptr;
    StyledButton* cancelTransfer_ = nullptr;
    StyledButton* trashButton_ = nullptr;
    StyledButton* transferButton_ = nullptr;
};

}  // namespace tarnwick
