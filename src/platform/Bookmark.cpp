#include "platform/Bookmark.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>

namespace tarnwick {

namespace {

const QString kPath = QStringLiteral("path");
const QString kUuid = QStringLiteral("volumeUUID");
const QString kRelative = QStringLiteral("pathInVolume");

// mountinfo escapes space, tab, newline and backslash as three octal digits.
QString unescapeMountField(const QByteArray& field)
{
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = false;
            const int value = digits.toInt(&ok, 8);
            if (ok && digits.size() == 3) {
                out.append(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

bool exists(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

bool isWithin(const QString& path, const QString& mountPoint)
{
    if (mountPoint == QLatin1String("/"))
        return path.startsWith(u'/');
    return path == mountPoint || path.startsWith(mountPoint + u'/');
}

QString joinBelow(const QString& mountPoint, const QString& relative)
{
    if (relative.isEmpty())
        return mountPoint;
    return QDir::cleanPath(mountPoint + u'/' + relative);
}

}  // namespace

Bookmark::MountTable::MountTable(const QByteArray& mountinfo, const QString& byUuidFolder)
{
    // Device numbers of the file systems that have a UUID.
    std::map<dev_t, QString> uuidByDevice;
    if (DIR* dir = opendir(QFile::encodeName(byUuidFolder).constData())) {
        while (dirent* entry = readdir(dir)) {
            const QString name = QFile::decodeName(entry->d_name);
            if (name.startsWith(u'.'))
                continue;
            struct stat st {};
            if (::stat(QFile::encodeName(byUuidFolder + u'/' + name).constData(), &st) == 0 && S_ISBLK(st.st_mode))
                uuidByDevice[st.st_rdev] = name;
        }
        closedir(dir);
    }

    for (const QByteArray& line : mountinfo.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QList<QByteArray> numbers = fields[2].split(':');
        bool okMajor = false, okMinor = false;
        const unsigned major = numbers.value(0).toUInt(&okMajor);
        const unsigned minor = numbers.value(1).toUInt(&okMinor);
        Entry entry;
        entry.mountPoint = unescapeMountField(fields[4]);
        if (!entry.mountPoint.startsWith(u'/'))
            continue;
        // Only a mount of the file system's own root stands for the volume;
        // a bind mount of a sub-folder would resolve to the wrong place.
        if (okMajor && okMinor && fields[3] == "/") {
            const auto found = uuidByDevice.find(makedev(major, minor));
            if (found != uuidByDevice.end())
                entry.uuid = found->second;
        }
        entries_.append(entry);
    }
}

std::optional<BookmarkVolume> Bookmark::MountTable::volumeContaining(const QString& path) const
{
    const Entry* best = nullptr;
    for (const Entry& entry : entries_) {
        // Later lines are mounted over earlier ones at the same point.
        if (isWithin(path, entry.mountPoint) && (!best || entry.mountPoint.size() >= best->mountPoint.size()))
            best = &entry;
    }
    if (!best)
        return std::nullopt;
    return BookmarkVolume{best->mountPoint, best->uuid};
}

std::optional<QString> Bookmark::MountTable::mountPointOf(const QString& uuid) const
{
    if (uuid.isEmpty())
        return std::nullopt;
    for (const Entry& entry : entries_) {
        if (entry.uuid.compare(uuid, Qt::CaseInsensitive) == 0)
            return entry.mountPoint;
    }
    return std::nullopt;
}

namespace {

// Re-read on every call: mounts come and go while the program runs.
class SystemVolumes final : public BookmarkVolumes {
public:
    std::optional<BookmarkVolume> volumeContaining(const QString& path) const override
    {
        return table().volumeContaining(path);
    }
    std::optional<QString> mountPointOf(const QString& uuid) const override { return table().mountPointOf(uuid); }

private:
    static Bookmark::MountTable table()
    {
        QFile file(QStringLiteral("/proc/self/mountinfo"));
        QByteArray text;
        if (file.open(QIODevice::ReadOnly))
            text = file.readAll();
        return Bookmark::MountTable(text, QStringLiteral("/dev/disk/by-uuid"));
    }
};

}  // namespace

const BookmarkVolumes& BookmarkVolumes::system()
{
    static const SystemVolumes instance;
    return instance;
}

std::expected<QByteArray, QString> Bookmark::create(const QString& path, const BookmarkVolumes& volumes)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (path.isEmpty() || !exists(absolute))
        return std::unexpected(QStringLiteral("no such file or folder: %1").arg(path));
    QJsonObject record;
    record.insert(kPath, absolute);
    if (auto volume = volumes.volumeContaining(absolute); volume && !volume->uuid.isEmpty()) {
        record.insert(kUuid, volume->uuid);
        QString relative = absolute.mid(volume->mountPoint == QLatin1String("/") ? 1 : volume->mountPoint.size() + 1);
        record.insert(kRelative, relative);
    }
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

std::expected<Bookmark::Resolved, QString> Bookmark::resolve(const QByteArray& data, const BookmarkVolumes& volumes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::unexpected(QStringLiteral("bookmark data is not readable"));
    const QJsonObject record = document.object();
    const QJsonValue pathValue = record.value(kPath);
    if (!pathValue.isString() || !pathValue.toString().startsWith(u'/'))
        return std::unexpected(QStringLiteral("bookmark data is not readable"));
    const QString recorded = QDir::cleanPath(pathValue.toString());

    const QJsonValue uuidValue = record.value(kUuid);
    if (uuidValue.isUndefined()) {
        if (!exists(recorded))
            return std::unexpected(QStringLiteral("the bookmarked item no longer exists"));
        return Resolved{recorded, false};
    }

    const QJsonValue relativeValue = record.value(kRelative);
    if (!uuidValue.isString() || uuidValue.toString().isEmpty() || !relativeValue.isString())
        return std::unexpected(QStringLiteral("bookmark data is not readable"));
    const QString relative = relativeValue.toString();
    // The path within the volume must stay within it.
    if (relative.startsWith(u'/') || QDir::cleanPath(relative).startsWith(QLatin1String("..")))
        return std::unexpected(QStringLiteral("bookmark data is not readable"));
    const auto mountPoint = volumes.mountPointOf(uuidValue.toString());
    if (!mountPoint)
        return std::unexpected(QStringLiteral("the bookmarked volume is not mounted"));
    const QString found = joinBelow(*mountPoint, relative);
    if (!exists(found))
        return std::unexpected(QStringLiteral("the bookmarked item no longer exists"));
    return Resolved{found, found != recorded};
}

bool Bookmark::startAccessing(const QString& path)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    return ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(native.constData(), R_OK | X_OK) == 0;
}

void Bookmark::stopAccessing(const QString&) {}

}  // namespace tarnwick
