/*
 * Finds the format of a mounted file system and answers what depends on that format. Starting from
 * a descriptor, the mount's id picks its entry in the mount table, and the entry's type either is
 * the format already or, for FUSE, leads to a search through udev's record, the device's first
 * sector and the driver's subtype. The result is a plain string that the later helpers compare
 * exactly, so spellings are unified here first ("ntfs3" becomes "ntfs"). An empty string means
 * unknown, and the helpers then fall back to their plainest answer.
 */
#include "platform/fs/VolumeFormat.h"

#include "platform/fs/FileIdentity.h"
#include "platform/fs/StoredFile.h"
#include "platform/fs/UniqueFd.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// udev's record of a block device: "E:ID_FS_TYPE=exfat" among its lines.
QString formatFromUdev(const MountEntry& entry, const QString& root)
{
    // Only the literal goes through arg(), so a percent sign in `root` stays as it is. Device 8:1
    // gives "/b8:1" below the root.
    const QString path = root + QStringLiteral("/b%1:%2").arg(entry.major).arg(entry.minor);
    const auto record = StoredFile::read(path, 1 << 16);
    if (!record)
        return {};
    // The prefix is 13 bytes long, so "E:ID_FS_TYPE=exfat" leaves "exfat". The first such line
    // decides.
    for (const QByteArray& line : record->split('\n'))
        if (line.startsWith("E:ID_FS_TYPE="))
            return QString::fromUtf8(line.mid(13)).trimmed();
    return {};
}

// The device node the mount names, only when it is the very device the mount's files are on.
QString formatFromDevice(const MountEntry& entry)
{
    // Major number 0 belongs to mounts without a block device, so there would be nothing to
    // compare the node with.
    if (!entry.source.startsWith(QStringLiteral("/dev/")) || entry.major == 0)
        return {};
    // O_NONBLOCK keeps the open from hanging should the name turn out to be a FIFO; what it really
    // is gets checked on the descriptor, so the node checked is the node read.
    const UniqueFd fd(::open(QFile::encodeName(entry.source).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != makedev(entry.major, entry.minor))
        return {};
    QByteArray sector(512, '\0');
    if (::pread(fd.get(), sector.data(), size_t(sector.size()), 0) != sector.size())
        return {};
    return formatFromBootSector(sector);
}

}  // namespace

QString formatFromBootSector(const QByteArray& sector)
{
    if (sector.size() < 512)
        return {};
    // Bytes 3 to 10 hold the OEM name, padded with spaces to eight, so the comparisons need the
    // padding too.
    const QByteArray oem = sector.mid(3, 8);
    if (oem == "EXFAT   ")
        return QStringLiteral("exfat");
    if (oem == "NTFS    ")
        return QStringLiteral("ntfs");
    // Without the cast, 0xAA in a signed char would be -86 and never equal 0xAA.
    const bool signature = uchar(sector[510]) == 0x55 && uchar(sector[511]) == 0xAA;
    if (signature && (sector.mid(54, 5) == "FAT12" || sector.mid(54, 5) == "FAT16" || sector.mid(82, 5) == "FAT32"))
        return QStringLiteral("vfat");
    return {};
}

QString volumeFormat(const MountEntry& entry, const QString& udevDataRoot)
{
    const QString& type = entry.fsType;
    if (type == QLatin1String("msdos"))
        return QStringLiteral("vfat");
    if (type == QLatin1String("ntfs3"))
        return QStringLiteral("ntfs");
    // Any other type comes from a kernel driver and is the format's name already.
    if (type != QLatin1String("fuseblk") && !type.startsWith(QLatin1String("fuse.")) && type != QLatin1String("fuse"))
        return type;
    if (type == QLatin1String("fuseblk")) {
        if (QString format = formatFromUdev(entry, udevDataRoot); !format.isEmpty())
            return format;
        if (QString format = formatFromDevice(entry); !format.isEmpty())
            return format;
    }
    // Everything after the first dot: "fuse.fusefat" gives "fusefat", while "fuse" and "fuseblk"
    // have no dot and end in the empty result.
    const QString subtype = type.section(u'.', 1);
    if (subtype == QLatin1String("fusefat"))
        return QStringLiteral("vfat");
    if (subtype.startsWith(QLatin1String("exfat")))
        return QStringLiteral("exfat");
    if (subtype.startsWith(QLatin1String("ntfs")))
        return QStringLiteral("ntfs");
    return {};
}

QString volumeFormatOf(int fd)
{
    const auto id = mountIdOf(fd);
    if (!id)
        return {};
    for (const MountEntry& entry : MountInfo::system()->mounts())
        if (std::uint64_t(entry.mountId) == *id)
            return volumeFormat(entry);
    return {};
}

bool servedByFuse(int fd)
{
    constexpr decltype(statfs::f_type) fuseMagic = 0x65735546;
    struct statfs fs {};
    // A failed call counts as not FUSE.
    return ::fstatfs(fd, &fs) == 0 && fs.f_type == fuseMagic;
}

QString formatDisplayName(const QString& format)
{
    static const std::pair<const char*, const char*> names[] = {
        {"vfat", "FAT"}, {"exfat", "exFAT"}, {"ntfs", "NTFS"}, {"btrfs", "Btrfs"}, {"xfs", "XFS"}, {"hfsplus", "HFS+"}};
    for (const auto& [type, name] : names)
        if (format == QLatin1String(type))
            return QString::fromLatin1(name);
    return format;
}

// Takes a single name, not a path: a slash passes through unchanged. "a:b. " becomes "a_b__".
// Different names can end up the same, as "a:b" and "a?b" do.
QString nameForStrictDisks(const QString& name, bool asciiOnly)
{
    QString strict;
    strict.reserve(name.size());
    for (const QChar c : name) {
        if (QChar::isLowSurrogate(c.unicode()) && asciiOnly)
            continue;  // its high half stood for the whole character
        const bool refused = c.unicode() < 0x20 || c.unicode() == 0x7f || QStringView(u"\\:*?\"<>|").contains(c) ||
                             (asciiOnly && c.unicode() > 0x7f);
        strict += refused ? QChar(u'_') : c;
    }
    // Runs back from the end and stops at the first other character, so inner dots stay; "..."
    // becomes "___".
    for (qsizetype i = strict.size() - 1; i >= 0 && (strict[i] == u'.' || strict[i] == u' '); --i)
        strict[i] = u'_';
    return strict;
}

bool keepsInodeNumbers(const QString& format)
{
    static const QStringList kept = {QStringLiteral("ext2"),  QStringLiteral("ext3"), QStringLiteral("ext4"),
                                     QStringLiteral("btrfs"), QStringLiteral("xfs"),  QStringLiteral("f2fs"),
                                     QStringLiteral("ntfs")};
    return kept.contains(format);
}

std::optional<qint64> largestFileOf(const QString& format)
{
    // 4294967295 bytes. The cast comes before the shift because 1 << 32 does not fit an int.
    if (format == QLatin1String("vfat"))
        return (qint64(1) << 32) - 1;
    return std::nullopt;
}

}  // namespace tarnwick
