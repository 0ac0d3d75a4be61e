/*
 * Turns the kernel's mount table into entries, works out which of them a path can still reach, and
 * answers questions about their devices. Text goes through parse, and the table from mounts() goes
 * through visible, on which mountAt and volumes build. SystemMountInfo reads its table anew at
 * each call and finds a device by its major and minor numbers in /sys, then matches the kernel
 * name against the links in /dev/disk. FakeMountInfo answers the same questions from a table in
 * memory, finding its rows by mount id.
 */
#include "platform/fs/MountInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <unordered_map>

#include <sys/sysmacros.h>

namespace tarnwick {
namespace {

// mountinfo escapes space, tab, newline and backslash in paths as three octal digits.
QByteArray undoOctalEscapes(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // The bound asks for three more bytes after the backslash, so a cut-off escape at the end
        // is copied as it stands. "/my\040disk" becomes "/my disk": 040 octal is 32, a space, and
        // i += 3 with the loop's own step passes all four bytes.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = digits.size() == 3;
            for (char c : digits)
                ok = ok && c >= '0' && c <= '7';
            if (ok) {
                out.append(char(digits.toInt(nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return out;
}

QString decodeOctalEscapes(const QByteArray& field)
{
    return QFile::decodeName(undoOctalEscapes(field));
}

// udev writes unsafe characters of labels in link names as "\xHH".
QString decodeUdevName(const QString& name)
{
    QByteArray raw = QFile::encodeName(name);
    // Bytes are gathered first and decoded as UTF-8 only at the end, because one character may be
    // spread over several escapes: "\xc3\xa9" is two bytes but the single letter "é".
    QByteArray out;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
            bool ok = false;
            const int value = raw.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(raw[i]);
    }
    return QString::fromUtf8(out);
}

}  // namespace

std::int64_t MountEntry::device() const
{
    return std::int64_t(makedev(major, minor));
}

QByteArray MountEntry::nativeMountPoint() const
{
    // Code that compares mount points by bytes goes through here, since the text of a point with a
    // raw form does not encode back to the same bytes.
    return rawMountPoint.isEmpty() ? QFile::encodeName(mountPoint) : rawMountPoint;
}

std::vector<MountEntry> MountInfo::parse(const QByteArray& text)
{
    std::vector<MountEntry> entries;
    for (const QByteArray& line : text.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype separator = fields.indexOf(QByteArray("-"));
        // A line has six fixed fields, then zero or more optional ones, then "-", then type,
        // source and super options. So the separator is at index 6 at the earliest, and the
        // shortest line has 6 + 1 + 3 = 10 fields. The check also drops the empty piece after the
        // last newline, and makes every index used below valid.
        if (fields.size() < 10 || separator < 6 || fields.size() < separator + 4)
            continue;
        MountEntry entry;
        bool okId = false, okParent = false, okMajor = false, okMinor = false;
        entry.mountId = fields[0].toInt(&okId);
        entry.parentId = fields[1].toInt(&okParent);
        const QList<QByteArray> numbers = fields[2].split(':');
        if (numbers.size() != 2)
            continue;
        entry.major = numbers[0].toUInt(&okMajor);
        entry.minor = numbers[1].toUInt(&okMinor);
        if (!okId || !okParent || !okMajor || !okMinor)
            continue;
        entry.root = decodeOctalEscapes(fields[3]);
        const QByteArray point = undoOctalEscapes(fields[4]);
        entry.mountPoint = QFile::decodeName(point);
        // Encoding the decoded text again shows whether anything was lost. The raw bytes are kept
        // only on a mismatch, which is what mountPointIsText relies on.
        if (QFile::encodeName(entry.mountPoint) != point)
            entry.rawMountPoint = point;
        entry.mountOptions = QString::fromUtf8(fields[5]).split(u',', Qt::SkipEmptyParts);
        entry.fsType = QString::fromUtf8(fields[separator + 1]);
        entry.source = decodeOctalEscapes(fields[separator + 2]);
        entry.superOptions = QString::fromUtf8(fields[separator + 3]).split(u',', Qt::SkipEmptyParts);
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool MountInfo::isNetworkFileSystem(const QString& fsType)
{
    static const QStringList remote = {QStringLiteral("smbfs"),     QStringLiteral("afpfs"),  QStringLiteral("nfs"),
                                       QStringLiteral("webdav"),    QStringLiteral("cddafs"), QStringLiteral("autofs"),
                                       QStringLiteral("nfs4"),      QStringLiteral("cifs"),   QStringLiteral("smb3"),
                                       QStringLiteral("fuse.sshfs")};
    return remote.contains(fsType);
}

// Works in three stages: index the mount points by parent, decide for each mount whether a path
// gets to the place it sits at, then drop those with another mount stacked on top. Points are
// compared as bytes, so names that are not valid UTF-8 stay distinct.
std::vector<MountEntry> MountInfo::visible(std::vector<MountEntry> table)
{
    const size_t n = table.size();
    std::vector<QByteArray> points(n);
    // Mount id -> its entry.
    QHash<int, size_t> byId;
    for (size_t i = 0; i < n; ++i) {
        points[i] = table[i].nativeMountPoint();
        // If an id occurs twice, the first entry keeps it.
        if (!byId.contains(table[i].mountId))
            byId.insert(table[i].mountId, i);
    }
    // The mount points of each parent by length and a hash of their bytes, so that the folders above a
    // point are found in one pass along it (a table of deep points must not cost their square).
    const auto step = [](uint64_t h, char c) {
        // The hash grows one byte at a time, so the hash of "/a" carries on into that of "/a/b"
        // without starting over. h stays below 2^61 - 1, but its product with the multiplier can
        // pass 64 bits, hence the 128-bit step. It must be computed the same way for whole points
        // and for prefixes, or lookups would miss.
        constexpr uint64_t prime = (uint64_t(1) << 61) - 1;
        const unsigned __int128 next = (unsigned __int128)h * 1000003u + uint8_t(c) + 1;
        return uint64_t(next % prime);
    };
    struct Key {
        int parent;
        qsizetype length;
        uint64_t hash;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const
        {
            return k.hash ^ (size_t(k.length) << 1) ^ (size_t(uint32_t(k.parent)) << 33);
        }
    };
    std::vector<uint64_t> hashes(n);
    std::unordered_map<Key, std::vector<size_t>, KeyHash> pointsBy;  // each list in table order
    for (size_t i = 0; i < n; ++i) {
        for (char c : points[i])
            hashes[i] = step(hashes[i], c);
        pointsBy[Key{table[i].parentId, points[i].size(), hashes[i]}].push_back(i);
    }
    // The last mount on `parent` whose point is the first `length` bytes of `point` (hashed as `h`).
    const auto lastAt = [&](int parent, const QByteArray& point, qsizetype length,
                            uint64_t h) -> std::optional<size_t> {
        const auto it = pointsBy.find(Key{parent, length, h});
        if (it == pointsBy.end())
            return std::nullopt;
        const QByteArrayView prefix(point.constData(), length);
        // The list is in table order, so the first match from the back is the latest mount.
        // Comparing the bytes rules out points that merely share a hash.
        for (auto j = it->second.rbegin(); j != it->second.rend(); ++j)
            if (QByteArrayView(points[*j]) == prefix)
                return *j;
        return std::nullopt;
    };
    const auto lastAtPointOf = [&](size_t i, int parent) {
        return lastAt(parent, points[i], points[i].size(), hashes[i]);
    };
    // Something is mounted on top of it, at its own point.
    const auto stackedOn = [&](size_t i) {
        const auto top = lastAtPointOf(i, table[i].mountId);
        // An entry that names itself as its parent would find itself here, and that does not count
        // as being covered.
        return top && *top != i;
    };
    static const QByteArray slashOnly("/");
    const uint64_t slashHash = step(0, '/');
    // A mount beside it (on the same parent) covers its point: later at the same point, or at a folder
    // above it ("/a/b/c" has "/a/b", "/a" and "/" above it).
    const auto coveredBeside = [&](size_t i) {
        const int parent = table[i].parentId;
        const QByteArray& point = points[i];
        // At the same point only a later entry covers this one. For a folder above, the order in
        // the table is not asked: a path to "/a/b" enters the mount at "/a" on the way, wherever
        // that is listed.
        if (const auto last = lastAtPointOf(i, parent); last && *last > i)
            return true;
        // The root needs its own lookup, because the loop below starts at the second byte and
        // never tries "/" as a prefix. A mount at "/" itself has no folder above it.
        if (point.startsWith('/') && point != slashOnly && lastAt(parent, slashOnly, 1, slashHash))
            return true;
        uint64_t h = 0;
        for (qsizetype at = 0; at < point.size(); ++at) {
            // At this moment h covers exactly the first `at` bytes. For "/a/b/c" the lookups
            // happen at 2 for "/a" and at 4 for "/a/b"; the full point was dealt with above.
            if (at > 0 && point[at] == '/' && lastAt(parent, point, at, h))
                return true;
            h = step(h, point[at]);
        }
        return false;
    };

    // Whether a path reaches the place a mount sits at: nothing beside it covers that place, and its
    // parent is reachable and, unless the mount is stacked on it at the same point, on top there.
    // Parent chains are walked without recursion; one that loops ends where it meets itself.
    enum : char { unknown, inProgress, yes, no };
    // An answer, once yes or no, is final, so each mount joins one chain only and long parent
    // chains are not walked again for every child.
    std::vector<char> reach(n, unknown);
    for (size_t i = 0; i < n; ++i) {
        if (reach[i] != unknown)
            continue;
        std::vector<size_t> chain;
        std::optional<size_t> known;  // the chain's first parent whose answer is in already
        for (size_t at = i;;) {
            chain.push_back(at);
            reach[at] = inProgress;
            const auto parent = byId.constFind(table[at].parentId);
            // Earlier chains are fully answered, so inProgress can only mean a parent in this same
            // chain, that is, a loop. There, and where the parent is not in the table, `known`
            // stays empty and the last mount of the chain is judged only by what lies beside it.
            if (parent == byId.constEnd() || reach[*parent] == inProgress)
                break;
            if (reach[*parent] != unknown) {
                known = *parent;
                break;
            }
            at = *parent;
        }
        // The chain was gathered from child to parent, so going backwards answers each parent
        // before the child that needs it.
        for (size_t k = chain.size(); k-- > 0;) {
            const size_t x = chain[k];
            const std::optional<size_t> parent = k + 1 < chain.size() ? std::optional<size_t>(chain[k + 1]) : known;
            bool reached = !coveredBeside(x);
            // A mount at its parent's own point is itself what is stacked there, so that stacking
            // must not count against it. With 20 at /mnt and 21 at /mnt on top of 20, both get
            // yes; the last loop then drops 20 and keeps 21.
            if (reached && parent)
                reached = reach[*parent] == yes && (points[x] == points[*parent] || !stackedOn(*parent));
            reach[x] = reached ? yes : no;
        }
    }
    std::vector<MountEntry> result;
    // Moving entries out during the loop is fine: stackedOn(i) reads the id of an entry that has
    // not been moved yet, and otherwise only the separate points, hashes and index.
    for (size_t i = 0; i < n; ++i)
        if (reach[i] == yes && !stackedOn(i))
            result.push_back(std::move(table[i]));
    return result;
}

std::vector<MountEntry> MountInfo::visibleMounts() const
{
    return visible(mounts());
}

std::optional<MountEntry> MountInfo::mountAt(const QString& path) const
{
    for (MountEntry& entry : visibleMounts()) {
        // The comparison is exact, so "/mnt/" does not find a mount at "/mnt". Entries without a
        // text form are passed over, since their decoded text could equal a path that names
        // something else.
        if (entry.mountPointIsText() && entry.mountPoint == path)
            return std::move(entry);
    }
    return std::nullopt;
}

std::vector<MountEntry> MountInfo::volumes() const
{
    std::vector<MountEntry> result;
    for (MountEntry& entry : visibleMounts()) {
        const QString& point = entry.mountPoint;
        if (!entry.isBlockDevice() || !entry.mountPointIsText() || point == QLatin1String("/") ||
            point == QLatin1String("/efi") || point.startsWith(QLatin1String("/efi/")) ||
            point.startsWith(QLatin1String("/boot")))
            continue;
        result.push_back(std::move(entry));
    }
    return result;
}

std::shared_ptr<const MountInfo> MountInfo::system()
{
    // Created once, on the first call. The shared object holds just its three root paths, so
    // callers still see the current mount table.
    static const auto instance = std::make_shared<const SystemMountInfo>();
    return instance;
}

// ---------------------------------------------------------------------------------------------------------

SystemMountInfo::SystemMountInfo(QString mountInfoPath, QString devDiskRoot, QString sysRoot)
    : mountInfoPath_(std::move(mountInfoPath)), devDiskRoot_(std::move(devDiskRoot)), sysRoot_(std::move(sysRoot))
{
}

std::vector<MountEntry> SystemMountInfo::mounts() const
{
    // A table that cannot be opened gives the same empty result as one without entries.
    QFile file(mountInfoPath_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // /proc files report no size, so read to the end rather than by size.
    return parse(file.readAll());
}

std::optional<QString> SystemMountInfo::kernelName(const MountEntry& entry) const
{
    // For device 8:17 this is /sys/dev/block/8:17, a link whose target ends in the kernel's name
    // for the device, such as "sdb1". Without such a link there is no name, and so no label or
    // UUID.
    const QString link = sysRoot_ + QStringLiteral("/dev/block/%1:%2").arg(entry.major).arg(entry.minor);
    const QString target = QFileInfo(link).symLinkTarget();
    if (target.isEmpty())
        return std::nullopt;
    return QFileInfo(target).fileName();
}

std::optional<QString> SystemMountInfo::lookup(const QString& folder, const MountEntry& entry) const
{
    const auto name = kernelName(entry);
    if (!name)
        return std::nullopt;
    // The links lead to device nodes, which QDir lists only with the System flag.
    const QFileInfoList links =
        QDir(devDiskRoot_ + u'/' + folder).entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo& link : links) {
        // Only the last part of the target is compared, so a link to "../../sdb1" matches the
        // kernel name "sdb1". The first matching link gives the answer.
        if (link.isSymLink() && QFileInfo(link.symLinkTarget()).fileName() == *name)
            return decodeUdevName(link.fileName());
    }
    return std::nullopt;
}

std::optional<QString> SystemMountInfo::label(const MountEntry& entry) const
{
    return lookup(QStringLiteral("by-label"), entry);
}

std::optional<QString> SystemMountInfo::uuid(const MountEntry& entry) const
{
    return lookup(QStringLiteral("by-uuid"), entry);
}

bool SystemMountInfo::isExternal(const MountEntry& entry) const
{
    const QString link = sysRoot_ + QStringLiteral("/dev/block/%1:%2").arg(entry.major).arg(entry.minor);
    // The path must be fully resolved: the USB test looks for the bus among its folders, and the
    // step up to the disk needs the device's real place in the tree. It is empty when the device
    // has no entry in /sys, and the mount then counts as not external.
    const QString device = QFileInfo(link).canonicalFilePath();
    if (device.isEmpty())
        return false;
    if (device.contains(QLatin1String("/usb")))
        return true;
    // A partition has no "removable" of its own; its disk, one folder up, does.
    for (const QString& candidate : {device + QStringLiteral("/removable"), device + QStringLiteral("/../removable")}) {
        QFile file(candidate);
        // The first file that opens decides. A whole disk has its own, so the folder above is
        // asked only for a partition. The content is "1" or "0" with a newline, which trimmed()
        // removes.
        if (file.open(QIODevice::ReadOnly))
            return file.read(8).trimmed() == "1";
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------

FakeMountInfo::Volume& FakeMountInfo::addMount(const QString& mountPoint, const QString& fsType, unsigned major,
                                               unsigned minor)
{
    Volume volume;
    // Ids run 100, 101 and so on, and stay unique as long as no rows are taken out of the table
    // between calls.
    volume.entry.mountId = int(table.size()) + 100;
    // A mount no other one holds sits on a parent of its own, so the order in which a test adds its
    // mounts stacks none of them over another.
    volume.entry.parentId = -volume.entry.mountId;
    qsizetype holder = -1;
    for (const Volume& v : table) {
        const QString& p = v.entry.mountPoint;
        // The longest mount point above the new one becomes its parent: with "/" and "/mnt"
        // present, "/mnt/usb" goes on "/mnt" (length 4 over 1). Rows already there are not moved,
        // so under a common "/" adding "/mnt" after "/mnt/usb" hides the latter from
        // visibleMounts.
        if ((mountPoint.startsWith(p + u'/') || (p == QLatin1String("/") && mountPoint.startsWith(u'/'))) &&
            p.size() > holder) {
            volume.entry.parentId = v.entry.mountId;
            holder = p.size();
        }
    }
    volume.entry.major = major;
    volume.entry.minor = minor;
    volume.entry.root = QStringLiteral("/");
    volume.entry.mountPoint = mountPoint;
    volume.entry.mountOptions = {QStringLiteral("rw")};
    volume.entry.fsType = fsType;
    // Together with a major number other than 0, the /dev/ prefix makes isBlockDevice true, which
    // volumes() requires.
    volume.entry.source = QStringLiteral("/dev/fake%1").arg(minor);
    table.push_back(std::move(volume));
    // The reference points into the vector, so finish adjusting the row before the next addMount,
    // which may move the rows elsewhere.
    return table.back();
}

std::vector<MountEntry> FakeMountInfo::mounts() const
{
    std::vector<MountEntry> result;
    for (const Volume& v : table)
        result.push_back(v.entry);
    return result;
}

// Matches by mount id alone, so an entry copied out earlier still finds its row after other fields
// of that row were changed. The pointer is good until the table changes.
const FakeMountInfo::Volume* FakeMountInfo::find(const MountEntry& entry) const
{
    for (const Volume& v : table) {
        if (v.entry.mountId == entry.mountId)
            return &v;
    }
    return nullptr;
}

std::optional<QString> FakeMountInfo::label(const MountEntry& entry) const
{
    const Volume* v = find(entry);
    // An entry this table does not know has no label, just like a row where none was set.
    return v ? v->label : std::nullopt;
}

std::optional<QString> FakeMountInfo::uuid(const MountEntry& entry) const
{
    const Volume* v = find(entry);
    return v ? v->uuid : std::nullopt;
}

bool FakeMountInfo::isExternal(const MountEntry& entry) const
{
    const Volume* v = find(entry);
    return v && v->external;
}

}  // namespace tarnwick
