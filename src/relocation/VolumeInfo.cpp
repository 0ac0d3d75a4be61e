/*
 * Finds out which mounted volume holds a path, and where a volume known by its UUID is mounted
 * now. `info` resolves links first, so a linked folder is described by the disk its data is on; it
 * then reads the mount table and falls back to comparing device numbers. The file-system rules at
 * the end expect the upper-case format that `info` stores.
 */
#include "relocation/VolumeInfo.h"

#include "platform/fs/MountLookup.h"
#include "platform/fs/VolumeFormat.h"

#include <QFile>

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace tarnwick {
namespace {

QString lastComponent(const QString& mountPoint)
{
    // The root has no last component: splitting `/` would give an empty name.
    if (mountPoint == QLatin1String("/"))
        return mountPoint;
    return mountPoint.section(u'/', -1);
}

std::optional<QString> resolvedPath(const QString& path)
{
    char buffer[PATH_MAX];
    // `realpath` needs the path to exist, so a dangling link gives nothing.
    if (!::realpath(QFile::encodeName(path).constData(), buffer))
        return std::nullopt;
    return QFile::decodeName(buffer);
}

// Without a mount-table entry, the mount point is where the device changes on the way up.
QString mountPointByDevice(const QString& resolved)
{
    struct stat st {};
    if (::stat(QFile::encodeName(resolved).constData(), &st) != 0)
        return resolved;
    QString current = resolved;
    while (current != QLatin1String("/")) {
        QString parent = current.section(u'/', 0, -2);
        if (parent.isEmpty())
            parent = QStringLiteral("/");
        struct stat up {};
        // Climbs while the parent is on the same device: from `/mnt/disk/a`, with a disk mounted
        // at `/mnt/disk`, the step to `/mnt/disk` is taken and the one to `/mnt` is not.
        if (::stat(QFile::encodeName(parent).constData(), &up) != 0 || up.st_dev != st.st_dev)
            break;
        current = parent;
    }
    return current;
}

bool isHidden(const MountEntry& entry)
{
    const QString hide = QStringLiteral("x-gvfs-hide");
    return entry.mountOptions.contains(hide) || entry.superOptions.contains(hide);
}

}  // namespace

std::optional<VolumeInfo> VolumeInfo::info(const QString& path, const MountInfo& mounts)
{
    const auto resolved = resolvedPath(path);
    if (!resolved)
        return std::nullopt;
    struct statvfs vfs {};
    if (::statvfs(QFile::encodeName(*resolved).constData(), &vfs) != 0)
        return std::nullopt;

    VolumeInfo result;
    const auto entry = mountContaining(mounts, *resolved);
    if (!entry) {
        // Only the mount point and the name are filled in; the volume counts as internal, with no
        // UUID, format or free space.
        result.mountURL = mountPointByDevice(*resolved);
        result.name = lastComponent(result.mountURL);
        return result;
    }
    // A FUSE mount's type names the driver's kind ("fuseblk"); the format is what users know the disk by.
    const QString format = volumeFormat(*entry);
    result.fileSystem = (format.isEmpty() ? entry->fsType : format).toUpper();
    result.mountURL = entry->mountPoint;
    result.uuid = mounts.uuid(*entry);
    result.isExternal = mounts.isExternal(*entry);
    // Widened before multiplying, since the fields may be 32 bits wide on some platforms:
    // 2,000,000 blocks of 4096 bytes are 8,192,000,000 bytes.
    result.availableBytes = std::int64_t(vfs.f_bavail) * std::int64_t(vfs.f_frsize);
    const auto label = mounts.label(*entry);
    result.name = label && !label->isEmpty() ? *label : lastComponent(result.mountURL);
    return result;
}

std::optional<QString> VolumeInfo::mountURLForVolumeUUID(const QString& volumeUUID, const MountInfo& mounts)
{
    for (const MountEntry& entry : mounts.volumes()) {
        if (isHidden(entry))
            continue;
        const auto uuid = mounts.uuid(entry);
        // An empty UUID identifies nothing; without this test an empty request would match the
        // first volume that reports one.
        if (!uuid || uuid->isEmpty())
            continue;
        if (uuid->compare(volumeUUID, Qt::CaseInsensitive) == 0)
            return entry.mountPoint;
    }
    return std::nullopt;
}

bool isMacRelocatableFileSystem(const QString& fileSystem)
{
    return fileSystem == QLatin1String("APFS") || fileSystem == QLatin1String("HFS");
}

bool isLinuxRelocatableFileSystem(const QString& fileSystem)
{
    static const QStringList keeping = {QStringLiteral("EXT2"), QStringLiteral("EXT3"),  QStringLiteral("EXT4"),
                                        QStringLiteral("XFS"),  QStringLiteral("BTRFS"), QStringLiteral("F2FS")};
    return keeping.contains(fileSystem);
}

bool isRelocatableFileSystem(const QString& fileSystem)
{
#ifdef __APPLE__
    return isMacRelocatableFileSystem(fileSystem);
#else
    return isLinuxRelocatableFileSystem(fileSystem);
#endif
}

}  // namespace tarnwick
