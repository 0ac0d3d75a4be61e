#pragma once
#include "platform/gui/FolderChooser.h"

#include <QString>

#include <deque>
#include <optional>

namespace tarnwick::test {

// Hands out the queued answers in order (none once they run out) and remembers what was asked.
class ScriptedFolderChooser final : public FolderChooser {
public:
    std::deque<std::optional<QString>> answers;
    int asked = 0;
    QString lastTitle;
    QString lastStartPath;
    std::optional<QString> chooseFolder(QWidget*, const QString& title, const QString& startPath) override;
};

}  // namespace tarnwick::test
