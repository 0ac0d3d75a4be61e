#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

#include "platform/fs/FileIdentity.h"

namespace tarnwick {

class MountInfo;
class XdgBaseFolders;

// How a rule's path text becomes the existing paths a scan lists, and the checks every listed path passes.
// None of it needs an engine: the functions read only the file system and the environment.
namespace ScanPaths {

// A mounted volume as the volume-Trash resolution sees it.
struct MountedVolume {
    QUrl url;  // mount point
    bool isLocal = false;
    bool isReadOnly = true;
    bool operator==(const MountedVolume&) const = default;
};

// `folder` with every link on the way resolved; the cleaned text when it cannot be resolved.
QString canonicalFolder(const QString& folder);
// What "~/.cache" stands for below `homePath`: $XDG_CACHE_HOME when it names a folder strictly inside
// that home (so a rule set never leaves the home through it), else the home's ".cache".
QString homeCacheFolder(const QString& homePath);
// A rule's or filter's path text with a leading "~" replaced by `homePath`, "~/.cache" by
// homeCacheFolder(homePath), and "~/.local/share/Trash" by the user's own Trash when that lies inside
// the home (XDG_DATA_HOME moves it).
QString expandTilde(const QString& text, const QString& homePath);

// "~" expansion against `home` (the process's home when absent), an XDG base folder that is a link
// taken to where `bases` resolved it, then globbing or an existence test; paths through a symbolic link
// other than the allowed platform links give nothing.
QStringList expandPath(const QString& text, const std::optional<QString>& home, const XdgBaseFolders* bases = nullptr);
// The existing paths `path` names, each "*" component standing for every visible real folder there;
// nothing for a partial wildcard, and no path through a link that is not allowed.
QStringList glob(const QString& path);
// Whether some folder on the way to `path`, or `path` itself, is a link other than the allowed ones.
bool hasSymlinkedPrefix(const QString& path);
// The system's own top-level links a path may pass through (/var, /tmp, /etc).
const QStringList& allowedSymlinkPrefixes();
// Below a Caches folder of JetBrains or Android Studio, whose contents mix caches with settings.
bool isInsideIDECache(const QString& path);

// The mounts of a table that a path reaches, with text mount points: local unless a network file
// system, read-only from the mount options.
QList<MountedVolume> mountedVolumes(const MountInfo& mounts);
// The top-directory Trash folders of `uid` (Trash::topdirTrashFolders) on the local writable volumes,
// each files/ folder once, in volume order.
QStringList trashDirectories(const QList<MountedVolume>& volumes, uint uid);

// Device and inode of `path` by lstat; none when lstat fails.
std::optional<FileIdentity> fileIdentity(const QString& path);

}  // namespace ScanPaths

}  // namespace tarnwick
