#include "platform/FolderChooser.h"

#include <QFileDialog>

namespace tarnwick {

std::optional<QString> DialogFolderChooser::chooseFolder(QWidget* parent, const QString& title,
                                                         const QString& startPath)
{
    const QString chosen = QFileDialog::getExistingDirectory(parent, title, startPath, QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty())
        return std::nullopt;
    return chosen;
}

}  // namespace tarnwick
