#include "support/ScriptedFolderChooser.h"

namespace tarnwick::test {

std::optional<QString> ScriptedFolderChooser::chooseFolder(QWidget*, const QString& title, const QString& startPath)
{
    ++asked;
    lastTitle = title;
    lastStartPath = startPath;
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

}  // namespace tarnwick::test
