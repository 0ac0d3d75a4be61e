#pragma once
#include <QByteArray>
#include <QString>

#include <expected>
#include <optional>
#include <sys/stat.h>

namespace tarnwick {

class MountInfo;

// Why an item may not be moved, copied or removed as a whole on the user's behalf.
struct TreeConcern {
    enum class Kind {
        mountPoint,   // the item itself is where something is mounted
        holdsMount,   // a disk or folder is mounted somewhere below it
        unreadable,   // a folder below could not be listed, or an entry not examined
        othersEntry,  // an entry below belongs to another user, who alone could remove it later
    };
    Kind kind = Kind::holdsMount;
    QString path;  // the entry concerned, below the item's own path
    bool operator==(const TreeConcern&) const = default;
};

namespace TreeSafety {

// What a check looks for besides mounts.
struct Checks {
    // Whether what the user could not read or remove counts, found by a walk of the tree. Without it only
    // the mount table is read (removing for good what already is the user's to remove, where the removal's
    // own walk refuses to cross a mount as it meets one).
    bool access = true;
};

// Looks at the entry `name` of the open folder `parentFd` (whose path is `path`) and everything below it,
// in one walk through descriptors that follows no link and costs time linear in the depth; the first
// concern found ends it. Mounts are found both by mount id (a bind mount of the same file system counts)
// and in `mounts` (a mount below a folder the walk cannot enter). Entries of other users count only for a
// user other than root. With `expected`, the item must be that inode, else ESTALE. The error is an errno
// of the item itself, or ESTALE when the tree changed under the walk.
std::expected<std::optional<TreeConcern>, int> check(int parentFd, const QByteArray& name, const QString& path,
                                                     const MountInfo& mounts, Checks checks = {},
                                                     const struct stat* expected = nullptr);

// A mount the table `mounts` lists at or below the open folder `fd` (held with O_PATH will do), wherever
// the folder now is; `path` is the name the concern is given under.
std::optional<TreeConcern> mountInTable(int fd, const QString& path, const MountInfo& mounts);

// The same for an absolute path, its parent reached as the path says.
std::expected<std::optional<TreeConcern>, int> checkPath(const QString& path, const MountInfo& mounts,
                                                         Checks checks = {});

}  // namespace TreeSafety
}  // namespace tarnwick
