#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <expected>
#include <optional>

#include "platform/MountTable.h"

namespace tarnwick {

// The mounted file system that holds a path, as a bookmark records it.
struct BookmarkVolume {
    QString mountPoint;
    QString uuid;  // file-system UUID; empty when the file system has none
};

// Where bookmarks learn about mounts.
class BookmarkVolumes {
public:
    virtual ~BookmarkVolumes() = default;
    // The mount that holds path (the longest mount point that is a prefix of it).
    virtual std::optional<BookmarkVolume> volumeContaining(const QString& path) const = 0;
    // Where the file system with this UUID is mounted now.
    virtual std::optional<QString> mountPointOf(const QString& uuid) const = 0;

    // The mounts of this process, read again on every call.
    static const BookmarkVolumes& system();
};

// Volumes of a mount table; only a mount of a file system's own root stands
// for its volume (a bind mount of a sub-folder would resolve to the wrong place).
class MountTableVolumes final : public BookmarkVolumes {
public:
    explicit MountTableVolumes(MountTable table) : table_(std::move(table)) {}
    std::optional<BookmarkVolume> volumeContaining(const QString& path) const override;
    std::optional<QString> mountPointOf(const QString& uuid) const override;

private:
    MountTable table_;
};

// A persistent reference to a file or folder: a small JSON record of its path,
// its file system's UUID and its path within that mount, so that it is found
// again after the volume was mounted somewhere else.
namespace Bookmark {

struct Resolved {
    QString path;
    bool isStale = false;  // found somewhere other than the recorded path; make a new bookmark
};

// Fails when nothing exists at path.
std::expected<QByteArray, QString> create(const QString& path, const BookmarkVolumes& volumes = BookmarkVolumes::system());

// Fails when the record is malformed, its volume is not mounted, or nothing
// exists where it points.
std::expected<Resolved, QString> resolve(const QByteArray& data,
                                         const BookmarkVolumes& volumes = BookmarkVolumes::system());

// There is no sandbox grant to take on Linux: access "starts" when the folder
// can be listed, and stopping it has nothing to release.
bool startAccessing(const QString& path);
void stopAccessing(const QString& path);

}  // namespace Bookmark

}  // namespace tarnwick
