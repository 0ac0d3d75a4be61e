#pragma once
#include <QString>

#include <cstdint>
#include <optional>

#include "platform/fs/MountInfo.h"

namespace tarnwick {

// Facts of the volume that holds a path, and the way back to a volume recorded earlier.
struct VolumeInfo {
    std::optional<QString> uuid;
    QString mountURL;  // the mount point
    bool isExternal = false;
    QString fileSystem;  // the format as blkid names it, upper case, e.g. "EXT4", "EXFAT"
    std::int64_t availableBytes = 0;
    QString name;

    bool operator==(const VolumeInfo&) const = default;

    // Nothing when the path (after resolving links) cannot be examined.
    static std::optional<VolumeInfo> info(const QString& path, const MountInfo& mounts = *MountInfo::system());
    // The current mount point of the visible mounted volume with that UUID (compared case-insensitively).
    static std::optional<QString> mountURLForVolumeUUID(const QString& volumeUUID,
                                                        const MountInfo& mounts = *MountInfo::system());
};

// The literal rule for macOS volumes: APFS and HFS keep what a relocated app folder needs.
bool isMacRelocatableFileSystem(const QString& fileSystem);
// Its Linux twin: local file systems that keep symbolic links and POSIX modes. FAT, exFAT, NTFS, FUSE and
// network file systems are refused.
bool isLinuxRelocatableFileSystem(const QString& fileSystem);
// The rule of the platform this build runs on; what the migration and the store ask.
bool isRelocatableFileSystem(const QString& fileSystem);

}  // namespace tarnwick
