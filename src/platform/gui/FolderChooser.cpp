/*
 * Asks for a folder with Qt's file dialog. Building the dialog is kept apart from running it, so
 * its start folder and sidebar are settled before anything is shown. Cancelling and an empty
 * selection both come back as no value, so a returned path is not empty.
 */
#include "platform/gui/FolderChooser.h"

#include "platform/home/AppPaths.h"
#include "platform/fs/MountInfo.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

namespace tarnwick {

DialogFolderChooser::DialogFolderChooser() : DialogFolderChooser(Options{}) {}

DialogFolderChooser::DialogFolderChooser(Options options) : options_(std::move(options)) {}

std::unique_ptr<QFileDialog> DialogFolderChooser::makeDialog(QWidget* parent, const QString& title,
                                                             const QString& startPath) const
{
    const QString home = options_.home.isEmpty() ? AppPaths::homeFolder() : options_.home;
    // An empty or vanished start would leave the dialog in whatever folder the process was started from.
    const QString start = !startPath.isEmpty() && QFileInfo(startPath).isDir() ? startPath : home;
    auto dialog = std::make_unique<QFileDialog>(parent, title, start);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // This list replaces the dialog's own sidebar entries, so the home has to be put in by hand;
    // the volumes follow it.
    QList<QUrl> places{QUrl::fromLocalFile(home)};
    // Holding the shared pointer keeps the mount table alive while the loop reads it.
    const std::shared_ptr<const MountInfo> mounts = options_.mounts ? options_.mounts : MountInfo::system();
    for (const MountEntry& volume : mounts->volumes())
        places << QUrl::fromLocalFile(volume.mountPoint);
    dialog->setSidebarUrls(places);
    return dialog;
}

std::optional<QString> DialogFolderChooser::chooseFolder(QWidget* parent, const QString& title,
                                                         const QString& startPath)
{
    const std::unique_ptr<QFileDialog> dialog = makeDialog(parent, title, startPath);
    if (dialog->exec() != QDialog::Accepted)
        return std::nullopt;
    // value(0) gives an empty string for an empty list, where first() would need an entry.
    const QString chosen = dialog->selectedFiles().value(0);
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen;
}

}  // namespace tarnwick
