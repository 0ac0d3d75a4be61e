#include "deepclean/TransferDestination.h"

#include "platform/fs/MountInfo.h"
#include "platform/fs/MountLookup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace tarnwick {
namespace {

constexpr unsigned loopMajor = 7;

std::optional<bool> isInternal(const MountEntry& entry, const MountInfo& mounts, const QString& sysRoot)
{
    // A copy into memory or onto a layered root stays on this machine.
    static const QStringList memoryTypes{QStringLiteral("tmpfs"), QStringLiteral("ramfs"), QStringLiteral("overlay")};
    if (memoryTypes.contains(entry.fsType))
        return true;
    if (MountInfo::isNetworkFileSystem(entry.fsType))
        return false;
    const QString device = sysRoot + QStringLiteral("/dev/block/%1:%2").arg(entry.major).arg(entry.minor);
    if (!QFileInfo::exists(device))
        return std::nullopt;
    // A loop device over an image file is a mounted disk image, not the startup disk.
    if (entry.major == loopMajor) {
        QFile backing(device + QStringLiteral("/loop/backing_file"));
        if (backing.open(QIODevice::ReadOnly) && !backing.read(4096).trimmed().isEmpty())
            return false;
    }
    if (mounts.isExternal(entry))
        return false;
    return true;
}

}  // namespace

std::optional<VolumeFacts> volumeFacts(const QString& path, const MountInfo& mounts, const QString& sysRoot)
{
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (resolved.isEmpty())
        return std::nullopt;
    const auto entry = mountContaining(mounts, resolved);
    if (!entry)
        return std::nullopt;
    VolumeFacts facts;
    const auto uuid = mounts.uuid(*entry);
    facts.identifier = uuid && !uuid->isEmpty() ? *uuid : QStringLiteral("dev:%1").arg(entry->device());
    facts.internal = isInternal(*entry, mounts, sysRoot);
    return facts;
}

std::optional<QString> destinationRefusal(const QString& folder, const QString& home, const MountInfo& mounts,
                                          const QString& sysRoot)
{
    const auto facts = volumeFacts(folder, mounts, sysRoot);
    if (!facts)
        return std::nullopt;
    const auto homeFacts = volumeFacts(home, mounts, sysRoot);
    const QString refusal = QStringLiteral("deepclean.error.externalOnly");
    if (homeFacts && homeFacts->identifier == facts->identifier)
        return refusal;
    if (facts->internal.value_or(false))
        return refusal;
    return std::nullopt;
}

}  // namespace tarnwick
