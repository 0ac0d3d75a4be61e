#pragma once
#include <QString>

#include <optional>

namespace tarnwick::UserDirs {

// The folder the user's ~/.config/user-dirs.dirs gives for `key` (for example "XDG_VIDEOS_DIR"),
// cleaned, when it lies strictly below `home`; none when the file, the key or such a folder is missing.
std::optional<QString> folder(const QString& home, const QString& key);

}  // namespace tarnwick::UserDirs
