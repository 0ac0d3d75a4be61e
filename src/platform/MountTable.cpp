#include "platform/MountTable.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>

namespace tarnwick {

namespace {

// mountinfo escapes space, tab, newline and backslash as three octal digits.
QString unescapeOctal(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

// udev writes unsafe bytes of labels as "\xNN".
QString unescapeHex(const QByteArray& name)
{
    QByteArray out;
    out.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            bool ok = false;
            const int value = name.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                out.append(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.append(name[i]);
    }
    return QString::fromUtf8(out);
}

// Block devices named by the links of a /dev/disk/by-* folder.
std::map<dev_t, QString> namesByDevice(const QString& folder, bool hexEscaped)
{
    std::map<dev_t, QString> names;
    DIR* dir = opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) {
        const QByteArray raw(entry->d_name);
        if (raw.startsWith('.'))
            continue;
        struct stat st {};
        const QByteArray path = QFile::encodeName(folder) + '/' + raw;
        if (::stat(path.constData(), &st) == 0 && S_ISBLK(st.st_mode))
            names[st.st_rdev] = hexEscaped ? unescapeHex(raw) : QFile::decodeName(raw);
    }
    closedir(dir);
    return names;
}

bool isWithin(const QString& path, const QString& mountPoint)
{
    if (mountPoint == QLatin1String("/"))
        return path.startsWith(u'/');
    return path == mountPoint || path.startsWith(mountPoint + u'/');
}

}  // namespace

MountTable::MountTable(const QByteArray& mountinfo, const QString& byUuidFolder, const QString& byLabelFolder)
{
    const auto uuids = namesByDevice(byUuidFolder, false);
    const auto labels = namesByDevice(byLabelFolder, true);
    for (const QByteArray& line : mountinfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QList<QByteArray> numbers = fields[2].split(':');
        bool okMajor = false, okMinor = false;
        const unsigned major = numbers.value(0).toUInt(&okMajor);
        const unsigned minor = numbers.value(1).toUInt(&okMinor);
        if (!okMajor || !okMinor || numbers.size() != 2)
            continue;
        Mount mount;
        mount.mountPoint = unescapeOctal(fields[4]);
        mount.root = unescapeOctal(fields[3]);
        mount.device = makedev(major, minor);
        if (!mount.mountPoint.startsWith(u'/'))
            continue;
        if (auto found = uuids.find(mount.device); found != uuids.end())
            mount.uuid = found->second;
        if (auto found = labels.find(mount.device); found != labels.end())
            mount.label = found->second;
        m_mounts.append(mount);
    }
}

MountTable MountTable::current()
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    QByteArray text;
    if (file.open(QIODevice::ReadOnly))
        text = file.readAll();
    return MountTable(text, QStringLiteral("/dev/disk/by-uuid"), QStringLiteral("/dev/disk/by-label"));
}

std::optional<MountTable::Mount> MountTable::containing(const QString& path) const
{
    const Mount* best = nullptr;
    for (const Mount& mount : m_mounts) {
        if (isWithin(path, mount.mountPoint) && (!best || mount.mountPoint.size() >= best->mountPoint.size()))
            best = &mount;
    }
    if (!best)
        return std::nullopt;
    return *best;
}

}  // namespace tarnwick
