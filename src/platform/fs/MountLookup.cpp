/*
 * Finds the mount a path lies on by comparing text alone, without touching the file system.
 */
#include "platform/fs/MountLookup.h"

namespace tarnwick {

std::optional<MountEntry> mountContaining(const MountInfo& mounts, const QString& path)
{
    std::optional<MountEntry> best;
    for (const MountEntry& entry : mounts.visibleMounts()) {
        if (!entry.mountPointIsText())
            continue;
        // The added slash keeps "/mnt/usb" from claiming "/mnt/usb2"; "/" is handled apart because
        // it would become "//".
        const bool within = entry.mountPoint == QLatin1String("/")
                                ? path.startsWith(u'/')
                                : (path == entry.mountPoint || path.startsWith(entry.mountPoint + u'/'));
        // On equal length the later entry wins.
        if (within && (!best || entry.mountPoint.size() >= best->mountPoint.size()))
            best = entry;
    }
    return best;
}

}  // namespace tarnwick
