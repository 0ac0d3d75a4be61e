#pragma once
#include <QString>

#include <optional>

class QWidget;

namespace tarnwick {

// Lets the user pick one existing folder; none when the user cancels.
class FolderChooser {
public:
    virtual ~FolderChooser() = default;
    virtual std::optional<QString> chooseFolder(QWidget* parent, const QString& title, const QString& startPath) = 0;
};

}  // namespace tarnwick
