/*
 * Records where a file or folder is as compact JSON and finds it again later, even if its volume
 * is then mounted elsewhere. Bookmark::create stores the absolute path and, when the volume has a
 * usable UUID, that UUID with the path inside the volume. Bookmark::resolve reverses this, asking
 * a BookmarkVolumes where the UUID is mounted now and joining the inner path to it.
 * MountTableVolumes answers from a given mount table, while SystemVolumes takes the current one
 * for each question.
 */
#include "platform/Bookmark.h"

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

bool exists(const QString& path)
{
    // stat follows symbolic links, so a link whose target is gone counts as missing.
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

QString joinBelow(const QString& mountPoint, const QString& relative)
{
    // An empty relative path means the bookmarked item is the volume's top folder.
    if (relative.isEmpty())
        return mountPoint;
    return QDir::cleanPath(mountPoint + u'/' + relative);
}

}  // namespace

std::optional<BookmarkVolume> MountTableVolumes::volumeContaining(const QString& path) const
{
    const auto mount = table_.containing(path);
    if (!mount)
        return std::nullopt;
    // A mount that shows only part of a file system gets no UUID, so its bookmarks hold just the
    // path. mountPointOf skips such mounts too; the inner path would not fit there.
    return BookmarkVolume{mount->mountPoint, mount->root == QLatin1String("/") ? mount->uuid : QString()};
}

std::optional<QString> MountTableVolumes::mountPointOf(const QString& uuid) const
{
    // An empty string would compare equal to the UUID of any mount that has none.
    if (uuid.isEmpty())
        return std::nullopt;
    for (const MountTable::Mount& mount : table_.mounts()) {
        if (mount.root == QLatin1String("/") && mount.uuid.compare(uuid, Qt::CaseInsensitive) == 0)
            return mount.mountPoint;
    }
    return std::nullopt;
}

namespace {

// Mounts come and go while the program runs.
class SystemVolumes final : public BookmarkVolumes {
public:
    std::optional<BookmarkVolume> volumeContaining(const QString& path) const override
    {
        return MountTableVolumes(MountTable::current()).volumeContaining(path);
    }
    std::optional<QString> mountPointOf(const QString& uuid) const override
    {
        return MountTableVolumes(MountTable::current()).mountPointOf(uuid);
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
        // For mount point "/mnt/usb" (8 characters) and "/mnt/usb/docs/a.txt", mid(9) drops the
        // slash too and gives "docs/a.txt". The root mount already ends in its slash, so only 1 is
        // dropped. For the mount point itself the result is empty, which joinBelow accepts.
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
    // Without a UUID the recorded path is all there is, so the item must still be there and can't
    // be reported as moved.
    if (uuidValue.isUndefined()) {
        if (!exists(recorded))
            return std::unexpected(QStringLiteral("the bookmarked item no longer exists"));
        return Resolved{recorded, false};
    }

    const QJsonValue relativeValue = record.value(kRelative);
    if (!uuidValue.isString() || uuidValue.toString().isEmpty() || !relativeValue.isString())
        return std::unexpected(QStringLiteral("bookmark data is not readable"));
    // cleanPath folds inner steps before the test: "docs/../../x" becomes "../x" and is refused,
    // while "docs/../x" becomes "x" and passes.
    const QString relative = relativeValue.toString();
    // The path within the volume must stay within it.
    if (relative.startsWith(u'/') || QDir::cleanPath(relative).startsWith(QLatin1String("..")))
        return std::unexpected(QStringLiteral("bookmark data is not readable"));
    // There is no fallback to the recorded path here, since another volume may now be mounted at
    // that place.
    const auto mountPoint = volumes.mountPointOf(uuidValue.toString());
    if (!mountPoint)
        return std::unexpected(QStringLiteral("the bookmarked volume is not mounted"));
    const QString found = joinBelow(*mountPoint, relative);
    if (!exists(found))
        return std::unexpected(QStringLiteral("the bookmarked item no longer exists"));
    // The flag tells the caller that the path changed: recorded as "/mnt/usb/a" and found at
    // "/media/usb/a", it is true.
    return Resolved{found, found != recorded};
}

bool Bookmark::startAccessing(const QString& path)
{
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    // Passes for folders alone. R_OK allows listing the folder and X_OK reaching what is inside
    // it, so both are required.
    return ::stat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(native.constData(), R_OK | X_OK) == 0;
}

// startAccessing only tests and holds nothing, so there is nothing to release.
void Bookmark::stopAccessing(const QString&) {}

}  // namespace tarnwick
