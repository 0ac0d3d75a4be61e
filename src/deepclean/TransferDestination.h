#pragma once
#include <QString>

#include <optional>

namespace tarnwick {

class MountInfo;

// What a destination check needs to know of the volume that holds a folder.
struct VolumeFacts {
    QString identifier;            // the file system's UUID, else the mount's device number
    std::optional<bool> internal;  // none: the device is not known to the system

    bool operator==(const VolumeFacts&) const = default;
};

// Reads the facts of the mount holding `path` (links resolved). None when the folder or its mount
// is not found. `sysRoot` stands in for /sys in tests.
std::optional<VolumeFacts> volumeFacts(const QString& path, const MountInfo& mounts,
                                       const QString& sysRoot = QStringLiteral("/sys"));

// Whether a transfer may write to `folder`: refused when it shares the home's volume or lies on an
// internal one (unknown counts as not internal); accepted when its facts cannot be read.
// Gives the key of the refusal text, none when accepted.
std::optional<QString> destinationRefusal(const QString& folder, const QString& home, const MountInfo& mounts,
                                          const QString& sysRoot = QStringLiteral("/sys"));

}  // namespace tarnwick
