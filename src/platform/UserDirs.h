#pragma once
#include <QMap>
#include <QString>

#include <optional>

namespace tarnwick::UserDirs {

// The folder the user's ~/.config/user-dirs.dirs gives for `key` (for example "XDG_VIDEOS_DIR"),
// cleaned, when it lies strictly below `home`; none when the file, the key or such a folder is missing.
std::optional<QString> folder(const QString& home, const QString& key);

// Every key of that file with such a folder, each with its folder.
QMap<QString, QString> folders(const QString& home);

}  // namespace tarnwick::UserDirs
