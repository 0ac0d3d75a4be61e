#include "scan/DiskSpace.h"

#include "core/LanguageStore.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/MountLookup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/statvfs.h>

namespace tarnwick {

std::optional<DiskSpace::Snapshot> DiskSpace::snapshot(const QString& path)
{
    struct statvfs st {};
    if (path.isEmpty() || ::statvfs(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    const auto unit = static_cast<qint64>(st.f_frsize ? st.f_frsize : st.f_bsize);
    // Linux has no purgeable space: what is available is available for important use too.
    const qint64 available = static_cast<qint64>(st.f_bavail) * unit;
    return Snapshot{available, available, static_cast<qint64>(st.f_blocks) * unit};
}

QString DiskSpace::volumeName(const QString& path)
{
    const auto mounts = MountInfo::system();
    return volumeName(path, *mounts);
}

QString DiskSpace::volumeName(const QString& path, const MountInfo& mounts)
{
    return volumeName(path, mounts, LanguageStore::shared());
}

QString DiskSpace::volumeName(const QString& path, const MountInfo& mounts, const LanguageStore& languages)
{
    // The volume holds the item the path leads to, so links on the way (a linked /home) are followed.
    const QFileInfo info(path);
    QString absolute = info.canonicalFilePath();
    if (absolute.isEmpty())
        absolute = QDir::cleanPath(info.absoluteFilePath());
    if (const auto mount = mountContaining(mounts, absolute)) {
        if (auto label = mounts.label(*mount); label && !label->isEmpty())
            return *label;
        const QString mountPoint = QDir::cleanPath(mount->mountPoint);
        const QString last = mountPoint.section(u'/', -1);
        if (mountPoint != QLatin1String("/") && !last.isEmpty())
            return last;
    }
    return languages.localized(QStringLiteral("disk.volume.system"));
}

}  // namespace tarnwick
