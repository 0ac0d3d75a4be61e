#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <sys/types.h>

namespace tarnwick {

// The mounts of this process with the UUID and label of the file systems that
// have them, read from a mountinfo text and the /dev/disk/by-uuid and
// /dev/disk/by-label folders.
class MountTable {
public:
    struct Mount {
        QString mountPoint;
        QString root;  // the folder of the file system that is mounted there ("/" for the whole)
        dev_t device = 0;
        QString uuid;   // empty when the file system has none
        QString label;  // empty when the file system has none

        bool operator==(const Mount&) const = default;
    };

    MountTable(const QByteArray& mountinfo, const QString& byUuidFolder, const QString& byLabelFolder);

    // /proc/self/mountinfo with /dev/disk/by-uuid and /dev/disk/by-label, read now.
    static MountTable current();

    const QList<Mount>& mounts() const { return m_mounts; }

    // The mount that holds an absolute path: the longest mount point that is a
    // prefix of it, the later one where several are mounted at one point.
    std::optional<Mount> containing(const QString& path) const;

private:
    QList<Mount> m_mounts;
};

}  // namespace tarnwick
