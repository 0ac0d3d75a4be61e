#pragma once

#include <QByteArray>
#include <QString>

#include <expected>
#include <optional>

#include "platform/fs/MountInfo.h"

namespace tarnwick {

// A persistent reference to a file or folder: a small JSON record of its path,
// its file system's UUID and its path within that file system, so that it is
// found again after the volume was mounted somewhere else.
namespace Bookmark {

// Where a bookmark points now.
struct Resolved {
    QString path;
    bool isStale = false;  // found somewhere other than the recorded path; make a new bookmark
};

// Why a bookmark could not be made or resolved, and the words for the log.
struct Error {
    enum class Code {
        notFound,    // nothing exists at the path, or where the record points
        unreadable,  // the record is malformed
        notMounted,  // the record's volume is not mounted
    };
    Code code = Code::unreadable;
    QString text;
    bool operator==(const Error&) const = default;
};

// Fails when nothing exists at path.
std::expected<QByteArray, Error> create(const QString& path);
// The same against the mount table given.
std::expected<QByteArray, Error> create(const QString& path, const MountInfo& mounts);

// Fails when the record is malformed, its volume is not mounted, or nothing
// exists where it points.
std::expected<Resolved, Error> resolve(const QByteArray& data);
// The same against the mount table given.
std::expected<Resolved, Error> resolve(const QByteArray& data, const MountInfo& mounts);

// There is no sandbox grant to take on Linux: access "starts" when the folder
// can be listed, and stopping it has nothing to release.
bool startAccessing(const QString& path);
void stopAccessing(const QString& path);

}  // namespace Bookmark

}  // namespace tarnwick
