/*
 * Writes and reads back bookmark records. Creating one stores the cleaned absolute path and, if
 * the mount holding it shows its file system's root and has a UUID, that UUID with the rest of the
 * path below the mount point. Resolving a record without a UUID just checks the stored path; with
 * one, the rest is tried below each mount point of the volume, and the stored path wins over other
 * places. Both directions compare paths as strings, so they clean them the same way.
 */
#include "platform/fs/Bookmark.h"

#include "platform/fs/MountLookup.h"
#include "platform/fs/NativePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {

namespace {

const QString kPath = QStringLiteral("path");
const QString kUuid = QStringLiteral("volumeUUID");
const QString kRelative = QStringLiteral("pathInVolume");

// Follows links, so a dangling link counts as absent, as does a path that nativePath gives no
// value for or that stat fails on for another reason.
bool exists(const QString& path)
{
    struct stat st {};
    const auto native = nativePath(path);
    return native && ::stat(native->constData(), &st) == 0;
}

QString joinBelow(const QString& mountPoint, const QString& relative)
{
    // Empty means the mount point itself was bookmarked. Otherwise the cleaning matters for a
    // volume at "/", where the joined "//etc" must become "/etc" to equal a recorded path.
    if (relative.isEmpty())
        return mountPoint;
    return QDir::cleanPath(mountPoint + u'/' + relative);
}

}  // namespace

namespace {

// Only a mount of a file system's own root stands for its volume: a bind
// mount of a sub-folder would resolve to the wrong place.
std::optional<QString> volumeUuid(const MountInfo& mounts, const MountEntry& entry)
{
    if (entry.root != QLatin1String("/"))
        return std::nullopt;
    auto uuid = mounts.uuid(entry);
    // An empty UUID counts as none, since resolve refuses a record that holds one.
    if (!uuid || uuid->isEmpty())
        return std::nullopt;
    return uuid;
}

// Every mount point of the volume, in mount-table order.
QStringList mountPointsOf(const MountInfo& mounts, const QString& uuid)
{
    QStringList points;
    for (const MountEntry& entry : mounts.visibleMounts()) {
        const auto found = volumeUuid(mounts, entry);
        if (found && found->compare(uuid, Qt::CaseInsensitive) == 0)
            points.append(entry.mountPoint);
    }
    return points;
}

using Code = Bookmark::Error::Code;

std::unexpected<Bookmark::Error> failure(Code code, QString text)
{
    return std::unexpected(Bookmark::Error{code, std::move(text)});
}

std::unexpected<Bookmark::Error> unreadable()
{
    return failure(Code::unreadable, QStringLiteral("bookmark data is not readable"));
}

}  // namespace

std::expected<QByteArray, Bookmark::Error> Bookmark::create(const QString& path)
{
    const auto mounts = MountInfo::system();
    return create(path, *mounts);
}

std::expected<Bookmark::Resolved, Bookmark::Error> Bookmark::resolve(const QByteArray& data)
{
    const auto mounts = MountInfo::system();
    return resolve(data, *mounts);
}

std::expected<QByteArray, Bookmark::Error> Bookmark::create(const QString& path, const MountInfo& mounts)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (path.isEmpty() || !exists(absolute))
        return failure(Code::notFound, QStringLiteral("no such file or folder: %1").arg(path));
    QJsonObject record;
    record.insert(kPath, absolute);
    if (const auto mount = mountContaining(mounts, absolute)) {
        if (const auto uuid = volumeUuid(mounts, *mount)) {
            record.insert(kUuid, *uuid);
            // Drops the mount point and the slash after it: "/mnt/usb" has 8 characters, so 9 are
            // skipped and "/mnt/usb/a.txt" leaves "a.txt". The root mount is itself the slash, so
            // only 1 goes. Bookmarking the mount point leaves an empty string.
            const qsizetype skip = mount->mountPoint == QLatin1String("/") ? 1 : mount->mountPoint.size() + 1;
            record.insert(kRelative, absolute.mid(skip));
        }
    }
    return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

std::expected<Bookmark::Resolved, Bookmark::Error> Bookmark::resolve(const QByteArray& data, const MountInfo& mounts)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return unreadable();
    const QJsonObject record = document.object();
    const QJsonValue pathValue = record.value(kPath);
    if (!pathValue.isString() || !pathValue.toString().startsWith(u'/'))
        return unreadable();
    const QString recorded = QDir::cleanPath(pathValue.toString());

    const QJsonValue uuidValue = record.value(kUuid);
    // Only a missing key means a record made without a volume; a null or empty UUID goes on to be
    // refused as unreadable.
    if (uuidValue.isUndefined()) {
        if (!exists(recorded))
            return failure(Code::notFound, QStringLiteral("the bookmarked item no longer exists"));
        return Resolved{recorded, false};
    }

    const QJsonValue relativeValue = record.value(kRelative);
    if (!uuidValue.isString() || uuidValue.toString().isEmpty() || !relativeValue.isString())
        return unreadable();
    // Checked after cleaning as well, since "a/../../b" shows only as "../b" that it climbs out of
    // the volume.
    const QString relative = relativeValue.toString();
    // The path within the volume must stay within it.
    if (relative.startsWith(u'/') || QDir::cleanPath(relative).startsWith(QLatin1String("..")))
        return unreadable();
    const QStringList mountPoints = mountPointsOf(mounts, uuidValue.toString());
    if (mountPoints.isEmpty())
        return failure(Code::notMounted, QStringLiteral("the bookmarked volume is not mounted"));
    // A volume mounted in several places is still where it was when one of them is the recorded one.
    std::optional<QString> moved;
    // The first hit is only kept, not returned, because a later mount point may be the recorded
    // one. With "/mnt/b/x" recorded and the volume at "/mnt/a" and "/mnt/b", "/mnt/a/x" is
    // remembered, then "/mnt/b/x" matches and the result is not stale.
    for (const QString& mountPoint : mountPoints) {
        const QString found = joinBelow(mountPoint, relative);
        if (!exists(found))
            continue;
        if (found == recorded)
            return Resolved{found, false};
        if (!moved)
            moved = found;
    }
    if (!moved)
        return failure(Code::notFound, QStringLiteral("the bookmarked item no longer exists"));
    return Resolved{*moved, true};
}

bool Bookmark::startAccessing(const QString& path)
{
    struct stat st {};
    // A path without a native form becomes an empty array and so gives false. Listing a folder and
    // reaching its entries takes both read and search permission, hence the two access bits; a
    // plain file is refused.
    const QByteArray native = nativePath(path).value_or(QByteArray());
    return !native.isEmpty() && ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(native.constData(), R_OK | X_OK) == 0;
}

void Bookmark::stopAccessing(const QString&) {}

}  // namespace tarnwick
