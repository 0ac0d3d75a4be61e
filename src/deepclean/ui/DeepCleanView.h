#pragma once
#include "deepclean/DeepCleanStore.h"
#include "relocation/RelocationStore.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

#include <memory>

class QHBoxLayout;
class QLabel;
class QStackedWidget;

namespace tarnwick {

struct DeepCleanTabContext;
class DuplicatesTab;
class FolderChooser;
class LargeFilesTab;
class Launcher;
class RelocationPanelView;
class SegmentedControl;
class SnapshotsTab;
class StyledButton;
class WrappingLabel;

// The deep-clean window: large files, duplicates, app data and local snapshots, each on its own tab.
// Make a new one for every showing, open it window-modal and delete it once closed (for instance with
// Qt::WA_DeleteOnClose); it owns its two stores. Hiding it cancels
// the scans but not a running transfer, which finishes on its own and is dropped when the window is gone.
class DeepCleanView final : public QDialog {
    Q_OBJECT
public:
    struct Dependencies {
        DeepCleanStore::Dependencies store;  // empty parts: the real home and Trash
        RelocationStore::Dependencies relocation;
        // What asks for the transfer's and the relocation's destination; none: a folder dialog.
        FolderChooser* folderChooser = nullptr;  // must outlive the window
        std::shared_ptr<FolderChooser> relocationChooser;
        Launcher* launcher = nullptr;  // must outlive the window; null: the desktop's
    };

    explicit DeepCleanView(QWidget* parent = nullptr);
    DeepCleanView(Dependencies dependencies, QWidget* parent = nullptr);
    ~DeepCleanView() override;

    DeepCleanStore& store() { return *store_; }
    RelocationStore& relocationStore() { return *relocationStore_; }
    // The confirmations while they are open, else null.
    QMessageBox* trashConfirmation() const { return trashConfirm_; }
    QMessageBox* snapshotConfirmation() const { return snapshotConfirm_; }

    void requestTrashConfirmation();
    void requestSnapshotConfirmation();
    // The application became active again.
    void applicationActivated();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void fillDefaults(Dependencies& deps);
    QHBoxLayout* buildHeader();
    QHBoxLayout* buildTabRow();
    void buildPages(const DeepCleanTabContext& context, std::shared_ptr<FolderChooser> relocationChooser);
    // Where focus goes when its control goes away, and what the window shows again on a change.
    void watchChanges();
    void retext();
    void tabChanged();

    QString home_;
    std::unique_ptr<DeepCleanStore> store_;
    std::unique_ptr<RelocationStore> relocationStore_;
    QLabel* title_ = nullptr;
    WrappingLabel* subtitle_ = nullptr;
    StyledButton* closeButton_ = nullptr;
    QMetaObject::Connection focusWatch_;
    SegmentedControl* tabs_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    LargeFilesTab* largeFiles_ = nullptr;
    DuplicatesTab* duplicates_ = nullptr;
    RelocationPanelView* appData_ = nullptr;
    SnapshotsTab* snapshots_ = nullptr;
    QPointer<QMessageBox> trashConfirm_;
    QPointer<QMessageBox> snapshotConfirm_;
};

}  // namespace tarnwick
