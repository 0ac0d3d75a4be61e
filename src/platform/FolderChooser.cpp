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

std::optional<QString> ScriptedFolderChooser::chooseFolder(QWidget*, const QString& title, const QString&)
{
    ++asked;
    lastTitle = title;
    if (answers.empty())
        return std::nullopt;
    // Taken apart before the pop: GCC 12 at -O3 calls a copied optional QString possibly uninitialised.
    const bool chosen = answers.front().has_value();
    const QString folder = answers.front().value_or(QString());
    answers.pop_front();
    if (!chosen)
        return std::nullopt;
    return folder;
}

}  // namespace tarnwick
