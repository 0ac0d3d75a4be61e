#pragma once
#include <QString>

#include <deque>
#include <optional>

class QWidget;

namespace tarnwick {

// Asks the user for one folder. The real one is a folder dialog; tests script the answers.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    // Folders only, one of them, new folders allowed; none when the user cancels.
    virtual std::optional<QString> chooseFolder(QWidget* parent, const QString& title, const QString& startPath) = 0;
};

// QFileDialog::getExistingDirectory.
class DialogFolderChooser final : public FolderChooser {
public:
    std::optional<QString> chooseFolder(QWidget* parent, const QString& title, const QString& startPath) override;
};

// Hands out the queued answers in order (none once they run out) and remembers what was asked.
class ScriptedFolderChooser final : public FolderChooser {
public:
    std::deque<std::optional<QString>> answers;
    int asked = 0;
    QString lastTitle;
    std::optional<QString> chooseFolder(QWidget*, const QString& title, const QString&) override;
};

}  // namespace tarnwick
