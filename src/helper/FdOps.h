#pragma once
#include <QByteArray>
#include <QString>

#include <expected>
#include <functional>
#include <sys/stat.h>
#include <optional>
#include <utility>
#include <vector>

#include "platform/fs/TreeWalk.h"
#include "platform/fs/UniqueFd.h"

namespace tarnwick::helper {

using tarnwick::UniqueFd;

QByteArray nativePath(const QString& path);
QString errnoDescription(int error);

// Opens a folder by walking its absolute path from "/" one component at a time, following no link, so the
// descriptor is the folder that path names now. Fails with the errno of the step that failed.
std::expected<UniqueFd, int> openDirectoryNoFollow(const QString& absolutePath);

// Opens `name` in `dirFd` as a folder, following no link.
std::expected<UniqueFd, int> openSubdirectory(int dirFd, const QByteArray& name);

using tarnwick::FolderCursor;
using tarnwick::forEachEntry;
using tarnwick::lstatWithMount;
using tarnwick::removeTree;
using tarnwick::TreeWalk;

}  // namespace tarnwick::helper
