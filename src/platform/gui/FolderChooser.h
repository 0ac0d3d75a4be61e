#pragma once
#include <QString>

#include <memory>
#include <optional>

class QFileDialog;
class QWidget;

namespace tarnwick {

class MountInfo;

// Asks the user for one folder; the real one is a folder dialog, tests give a scripted one.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // Folders only, one of them, new folders allowed; none when the user cancels. Blocks until answered,
    // on the GUI thread.
    virtual std::optional<QString> chooseFolder(QWidget* parent, const QString& title, const QString& startPath) = 0;
};

// A folder dialog that opens at the start path, or at the home when that is no folder (never in the process's
// working folder), with the home and the mounted disks in its sidebar.
class DialogFolderChooser final : public FolderChooser {
public:
    struct Options {
        QString home;                             // empty: the user's
        std::shared_ptr<const MountInfo> mounts;  // none: the system's
    };
    DialogFolderChooser();  // the user's home and the system's mounts
    explicit DialogFolderChooser(Options options);

    // Runs the dialog modally over `parent`; an accepted dialog with nothing selected counts as cancelled.
    std::optional<QString> chooseFolder(QWidget* parent, const QString& title, const QString& startPath) override;
    // The dialog `chooseFolder` runs, not yet shown, so tests can look at where it opens.
    std::unique_ptr<QFileDialog> makeDialog(QWidget* parent, const QString& title, const QString& startPath) const;

private:
    Options options_;
};

}  // namespace tarnwick
