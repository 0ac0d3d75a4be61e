#pragma once
#include <QMap>
#include <QString>

#include <optional>
#include <QStringList>

namespace tarnwick::UserDirs {

// The folder the user's ~/.config/user-dirs.dirs gives for `key` (for example "XDG_VIDEOS_DIR"),
// cleaned, when it lies strictly below `home`; none when the file, the key or such a folder is missing.
std::optional<QString> folder(const QString& home, const QString& key);

// How a user folder below `home` is walked. No link below the home is followed, with one exception: the
// folder's own entry may be a link (a document folder kept on another disk), which is resolved here once.
struct WalkRoot {
    enum class Kind {
        folder,   // walk `path`
        absent,   // nothing to walk: missing or not a folder
        refused,  // a link that is not followed: a link on the way to it, or one that leads nowhere safe
    };
    Kind kind = Kind::absent;
    QString path;  // for a folder: what to walk, the link's target when the entry is a link
};

// A link is followed only when the user owns it and it leads, through links of the user's or root's
// only, to a folder of the user's own that is neither the home nor a folder holding it, and every
// folder on the way is owned by the user or root and not writable by all (unless sticky). A target
// inside the home is given below `home` as passed.
WalkRoot walkRoot(const QString& home, const QString& folder);

// Every key of that file with such a folder, each with its folder.
QMap<QString, QString> folders(const QString& home);

}  // namespace tarnwick::UserDirs
