// The mount table and the device facts read beside it. The input is the mountinfo text, then after a NUL
// the name of a udev link (as by-label and by-uuid hold them), then after another NUL the content of the
// disk's "removable" file. The first mount's device is set up in a fixture /sys and /dev/disk.
#include "FuzzSupport.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/MountLookup.h"

#include <cstdlib>
#include <unistd.h>

using namespace tarnwick;

namespace {

void link(const QString& target, const QString& path)
{
    (void)::symlink(QFile::encodeName(target).constData(), QFile::encodeName(path).constData());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzz::bytes(data, size).split('\0');
    const QByteArray table = parts.value(0);
    const QByteArray linkName = parts.value(1);
    const QByteArray removable = parts.value(2);

    // The folders stay from run to run; only the links and files the input decides are made again.
    const QString root = fuzz::scratchFolder();
    const QString disk = root + QStringLiteral("/sys/devices/pci0000:00/block/sda");
    const QString blockLinks = root + QStringLiteral("/sys/dev/block");
    const QStringList linkFolders = {root + QStringLiteral("/dev/disk/by-label"),
                                     root + QStringLiteral("/dev/disk/by-uuid")};
    static const bool made = QDir().mkpath(disk + QStringLiteral("/sda1")) && QDir().mkpath(blockLinks) &&
                             QDir().mkpath(linkFolders[0]) && QDir().mkpath(linkFolders[1]);
    if (!made)
        std::abort();
    const QStringList linked = QStringList(linkFolders) << blockLinks;
    for (const QString& folder : linked) {
        QDir dir(folder);
        for (const QString& name : dir.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
            QFile::remove(dir.filePath(name));
    }

    const QString mountInfoPath = root + QStringLiteral("/mountinfo");
    fuzz::writeFile(mountInfoPath, table);
    SystemMountInfo info(mountInfoPath, root + QStringLiteral("/dev/disk"), root + QStringLiteral("/sys"));
    const std::vector<MountEntry> entries = info.mounts();
    if (!entries.empty()) {
        const MountEntry& first = entries.front();
        fuzz::writeFile(disk + QStringLiteral("/removable"), removable);
        link(disk + QStringLiteral("/sda1"), blockLinks + QStringLiteral("/%1:%2").arg(first.major).arg(first.minor));
        const bool plainName = !linkName.isEmpty() && linkName.size() <= 255 && !linkName.contains('/') &&
                               linkName != "." && linkName != "..";
        for (const QString& folder : linkFolders) {
            if (plainName)
                link(QStringLiteral("../../sda1"), folder + u'/' + QFile::decodeName(linkName));
        }
    }
    int looked = 0;
    for (const MountEntry& entry : entries) {
        if (++looked > 4)
            break;
        (void)entry.device();
        (void)entry.readOnly();
        (void)MountInfo::isNetworkFileSystem(entry.fsType);
        (void)info.label(entry);
        (void)info.uuid(entry);
        (void)info.isExternal(entry);
    }
    // Each look-up reads the whole table again: one stands for all (a table of thousands of mounts is
    // fuzzed as well).
    if (!entries.empty())
        (void)info.mountAt(entries.front().mountPoint);
    // What a path reaches is one of the table's mounts, and only a visible one with a text mount point.
    const std::vector<MountEntry> visible = info.visibleMounts();
    if (visible.size() > entries.size())
        std::abort();
    // Each look-up reads the table again, so a few stand for all.
    if (!visible.empty()) {
        const QString point = visible.back().mountPoint;
        const auto at = info.mountAt(point);
        if (at && (!at->mountPointIsText() || at->mountPoint != point))
            std::abort();
        const auto holder = mountContaining(info, point + QStringLiteral("/x"));
        if (holder && !holder->mountPointIsText())
            std::abort();
    }
    for (const MountEntry& volume : info.volumes()) {
        if (!volume.mountPointIsText())
            std::abort();
    }
    return 0;
}
