#pragma once
#include "deepclean/DeepCleanStore.h"
#include "deepclean/ui/DeepCleanTab.h"

class QCheckBox;

namespace tarnwick {

// The duplicates tab: groups of identical files, each keeping its oldest copy, and moving the chosen
// extra copies to the Trash at once.
class DuplicatesTab final : public DeepCleanTab {
    Q_OBJECT
public:
    DuplicatesTab(DeepCleanStore& store, DeepCleanTabContext context, QWidget* parent = nullptr);

    int builtGroupCount() const { return int(cards_.size()); }

private:
    QHBoxLayout* buildHeader();
    void buildList();
    void buildFooter();
    // What the tab shows again when the duplicates, the messages or the language change.
    void watchChanges();
    struct Check {
        QCheckBox* box;
        QString path;
    };
    void retext();
    void sync();
    void rebuildGroups();
    void buildMoreGroups();
    void syncSelection();
    void rebuildBanners();
    QString sharedText(const DuplicateScanner::FileItem& file) const;
    QWidget* buildCard(const DuplicateScanner::Group& group);
    QWidget* buildFileRow(const DuplicateScanner::FileItem& file, int position);

    DeepCleanTabContext context_;

    QLabel* threshold_ = nullptr;
    QLabel* skipped_ = nullptr;
    QLabel* cutNote_ = nullptr;
    EmptyState* more_ = nullptr;
    QCheckBox* selectAllExtra_ = nullptr;
    QLabel* selectAllText_ = nullptr;
    QLabel* totalWasted_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* cardsLayout_ = nullptr;
    QList<DuplicateScanner::Group> shownGroups_;
    QList<QWidget*> cards_;
    QList<QLabel*> keepLabels_;
    QList<QLabel*> copyLabels_;
    QList<QLabel*> groupSummaries_;
    struct SharedNote {
        QLabel* label;
        DuplicateScanner::FileItem file;
    };
    QList<SharedNote> sharedNotes_;
    QList<Check> checks_;
    QLabel* selectedSummary_ = nullptr;
    StyledButton* clean_ = nullptr;
};

}  // namespace tarnwick
