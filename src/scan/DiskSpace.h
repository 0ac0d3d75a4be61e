#pragma once

#include <QString>

#include <optional>

namespace tarnwick {

class LanguageStore;
class MountInfo;

// Capacities and the name of the volume that holds a path.
namespace DiskSpace {

// The figures of one volume at one moment.
struct Snapshot {
    qint64 availableBytes = 0;
    qint64 importantUsageBytes = 0;  // available for important use, purgeable space included
    qint64 totalBytes = 0;

    bool operator==(const Snapshot&) const = default;
};

// None when the volume cannot be asked.
std::optional<Snapshot> snapshot(const QString& path);

// The file system's label; else the last component of its mount point; for "/" (or no mount) the
// localised "disk.volume.system". The forms without a store use the shared one.
QString volumeName(const QString& path);
QString volumeName(const QString& path, const MountInfo& mounts);
QString volumeName(const QString& path, const MountInfo& mounts, const LanguageStore& languages);

}  // namespace DiskSpace

}  // namespace tarnwick
