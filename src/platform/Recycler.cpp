#include "platform/Recycler.h"

#include "platform/FolderFd.h"
#include "platform/MountInfo.h"
#include "platform/MountLookup.h"
#include "platform/NativePath.h"
#include "platform/SerialWorker.h"
#include "platform/Trash.h"
#include "platform/TrashPlacement.h"
#include "platform/UniqueFd.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

QString describe(int error)
{
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

struct TrashFds {
    UniqueFd files;
    UniqueFd info;
    QString filesPath;
    // Per name, the first candidate not known to be taken.
    QHash<QString, qint64> nextCandidate;
};

// What files/ and info/ looked like when a batch left them; a later batch reuses the name hints only
// when neither folder has changed since, so a name freed in between is found again. (A name freed within
// the same clock tick as the batch's last move may be passed over for a higher free one: still unique.)
struct TrashStamp {
    ino_t files = 0;
    ino_t info = 0;
    timespec filesChanged {};
    timespec infoChanged {};

    static std::optional<TrashStamp> of(const TrashFds& trash)
    {
        struct stat files {}, info {};
        if (::fstat(trash.files.get(), &files) != 0 || ::fstat(trash.info.get(), &info) != 0)
            return std::nullopt;
        return TrashStamp{files.st_ino, info.st_ino, latest(files), latest(info)};
    }
    bool operator==(const TrashStamp& other) const
    {
        return files == other.files && info == other.info && same(filesChanged, other.filesChanged) &&
               same(infoChanged, other.infoChanged);
    }

private:
    static timespec latest(const struct stat& st)
    {
        const auto& m = st.st_mtim;
        const auto& c = st.st_ctim;
        return (c.tv_sec > m.tv_sec || (c.tv_sec == m.tv_sec && c.tv_nsec > m.tv_nsec)) ? c : m;
    }
    static bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
};

// Opens or makes the folder `name` in `parentFd` (0700), then requires it to be a folder, no link, owned
// by `uid`, on `device`.
std::expected<UniqueFd, int> ownFolder(int parentFd, const char* name, uid_t uid, dev_t device)
{
    if (::mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno);
    UniqueFd fd(FolderFd::openFolderAt(parentFd, name));
    if (!fd)
        return std::unexpected(errno == ENOTDIR ? ENOTDIR : errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errno);
    if (st.st_uid != uid || st.st_dev != device)
        return std::unexpected(EPERM);
    return fd;
}

std::expected<TrashFds, int> openTrashIn(int baseFd, const QString& basePath, uid_t uid, dev_t device)
{
    auto files = ownFolder(baseFd, "files", uid, device);
    if (!files)
        return std::unexpected(files.error());
    auto info = ownFolder(baseFd, "info", uid, device);
    if (!info)
        return std::unexpected(info.error());
    return TrashFds{std::move(*files), std::move(*info), basePath + QStringLiteral("/files")};
}

// The top-directory Trash of the mount at `topdir`, for items on `device`.
std::expected<TrashFds, int> topdirTrash(const QString& topdir, dev_t device)
{
    UniqueFd top(FolderFd::openFolder(QFile::encodeName(topdir), true));
    if (!top)
        return std::unexpected(errno);
    const uid_t uid = ::geteuid();
    const QByteArray uidName = QByteArray::number(uid);
    const QString base = topdir == QLatin1String("/") ? QString() : topdir;
    // $topdir/.Trash: an administrator's shared folder, used only when it is a real sticky folder.
    struct stat shared {};
    if (::fstatat(top.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
        (shared.st_mode & S_ISVTX) && shared.st_dev == device) {
        UniqueFd sharedFd(FolderFd::openFolderAt(top.get(), ".Trash"));
        if (sharedFd) {
            if (auto mine = ownFolder(sharedFd.get(), uidName.constData(), uid, device)) {
                if (auto trash = openTrashIn(mine->get(), base + "/.Trash/" + QString::fromLatin1(uidName), uid,
                                             device))
                    return trash;
            }
        }
    }
    const QByteArray own = ".Trash-" + uidName;
    auto mine = ownFolder(top.get(), own.constData(), uid, device);
    if (!mine)
        return std::unexpected(mine.error());
    return openTrashIn(mine->get(), base + u'/' + QString::fromLatin1(own), uid, device);
}

std::expected<TrashFds, int> homeTrash(const QString& home, dev_t device)
{
    if (!Trash::ensureUserTrash(home))
        return std::unexpected(EACCES);
    const QString files = Trash::userTrashFolder(home);
    const QString base = files.left(files.lastIndexOf(u'/'));
    UniqueFd homeFd(FolderFd::openFolder(QFile::encodeName(home), true));
    if (!homeFd)
        return std::unexpected(errno);
    UniqueFd fd(homeFd.release());
    for (const char* name : {".local", "share", "Trash"}) {
        fd = UniqueFd(FolderFd::openFolderAt(fd.get(), name));
        if (!fd)
            return std::unexpected(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errno);
    if (st.st_dev != device)
        return std::unexpected(EXDEV);
    return openTrashIn(fd.get(), base, ::geteuid(), device);
}

bool sameIdentity(const struct stat& st, std::int64_t device, std::uint64_t inode)
{
    return std::int64_t(st.st_dev) == device && std::uint64_t(st.st_ino) == inode;
}

}  // namespace

// Name hints a batch leaves for the next one, by device; touched by the worker only.
struct TrashRecycler::CarriedHints {
    struct Entry {
        TrashStamp stamp;
        QHash<QString, qint64> nextCandidate;
    };
    std::map<dev_t, Entry> byDevice;
};

struct TrashRecycler::OpenTrashes {
    std::optional<dev_t> homeDevice;
    std::map<dev_t, std::shared_ptr<TrashFds>> byDevice;
    TrashRecycler::CarriedHints* carried = nullptr;
};

TrashRecycler::TrashRecycler(QString home, std::shared_ptr<const MountInfo> mounts)
    : home_(QDir::cleanPath(std::move(home))),
      mounts_(mounts ? std::move(mounts) : MountInfo::system()),
      carried_(std::make_unique<CarriedHints>()),
      worker_(std::make_unique<SerialWorker>())
{
}

// The worker finishes the batches already given before it goes.
TrashRecycler::~TrashRecycler() = default;

QString TrashRecycler::changedText()
{
    return QStringLiteral("The item changed since it was listed");
}

std::expected<void, QString> TrashRecycler::trashOne(const QString& path)
{
    const auto native = nativePath(path);
    struct stat st {};
    if (!native || ::lstat(native->constData(), &st) != 0)
        return std::unexpected(describe(native ? errno : EINVAL));
    const auto moved = recycle({path, std::int64_t(st.st_dev), std::uint64_t(st.st_ino)});
    if (!moved)
        return std::unexpected(moved.error());
    return {};
}

TrashRecycler::Outcome TrashRecycler::recycle(const Item& item)
{
    OpenTrashes open;
    return recycle(item, open);
}

TrashRecycler::Outcome TrashRecycler::recycle(const Item& item, OpenTrashes& open)
{
    const QString path = QDir::cleanPath(item.path);
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString name = path.mid(slash + 1);
    if (!path.startsWith(u'/') || !nativePath(path) || name.isEmpty() || name == QLatin1String(".."))
        return std::unexpected(describe(EINVAL));
    const QString parentPath = slash == 0 ? QStringLiteral("/") : path.left(slash);

    UniqueFd parent(FolderFd::openFolder(QFile::encodeName(parentPath), false));
    if (!parent)
        return std::unexpected(errno == ELOOP || errno == ENOTDIR ? changedText() : describe(errno));
    const QByteArray source = QFile::encodeName(name);
    struct stat st {};
    if (::fstatat(parent.get(), source.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno == ENOENT ? changedText() : describe(errno));
    if (!sameIdentity(st, item.device, item.inode))
        return std::unexpected(changedText());

    // Which Trash: the home's when the item shares its file system, else the top directory of its mount.
    if (!open.homeDevice) {
        struct stat homeSt {};
        open.homeDevice = ::stat(QFile::encodeName(home_).constData(), &homeSt) == 0 ? homeSt.st_dev : dev_t(-1);
    }
    std::shared_ptr<TrashFds>& cached = open.byDevice[st.st_dev];
    if (!cached) {
        std::expected<TrashFds, int> opened = std::unexpected(ENODEV);
        if (*open.homeDevice == st.st_dev) {
            opened = homeTrash(home_, st.st_dev);
        } else {
            const auto mount = mountContaining(*mounts_, path);
            if (!mount || mount->device() != std::int64_t(st.st_dev)) {
                open.byDevice.erase(st.st_dev);
                return std::unexpected(QStringLiteral("No Trash was found on the file system of %1").arg(path));
            }
            opened = topdirTrash(mount->mountPoint, st.st_dev);
        }
        if (!opened) {
            open.byDevice.erase(st.st_dev);
            return std::unexpected(QStringLiteral("The Trash could not be opened: %1").arg(describe(opened.error())));
        }
        cached = std::make_shared<TrashFds>(std::move(*opened));
        if (open.carried) {
            auto& carried = open.carried->byDevice;
            const auto found = carried.find(st.st_dev);
            if (found != carried.end()) {
                if (TrashStamp::of(*cached) == found->second.stamp)
                    cached->nextCandidate = std::move(found->second.nextCandidate);
                carried.erase(found);
            }
        }
    }
    const std::shared_ptr<TrashFds> trash = cached;
    const QString trashBase = trash->filesPath.left(trash->filesPath.lastIndexOf(u'/'));
    if (trashBase == path || trashBase.startsWith(path + u'/') || parentPath == trashBase)
        return std::unexpected(QStringLiteral("The Trash folder itself cannot be moved to the Trash"));
    if (parentPath == trash->filesPath)
        return std::unexpected(QStringLiteral("The item is in the Trash already"));

    bool changed = false;
    const auto place = [&](const QString& candidate) -> Trash::Placement {
        const QByteArray target = QFile::encodeName(candidate);
        struct stat now {};
        if (::fstatat(parent.get(), source.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameIdentity(now, item.device, item.inode)) {
            changed = true;
            return {ESTALE, false};
        }
        if (::renameat2(parent.get(), source.constData(), trash->files.get(), target.constData(),
                        RENAME_NOREPLACE) != 0)
            return {errno, false};
        struct stat moved {};
        if (::fstatat(trash->files.get(), target.constData(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameIdentity(moved, item.device, item.inode))
            return {};
        // Swapped in between: whatever landed goes back where it came from.
        changed = true;
        if (::renameat2(trash->files.get(), target.constData(), parent.get(), source.constData(),
                        RENAME_NOREPLACE) != 0)
            return {ESTALE, true};
        return {ESTALE, false};
    };
    qint64& next = trash->nextCandidate[name];
    const auto placed = Trash::placeUnderFreeName(trash->files.get(), trash->info.get(), name,
                                                  Trash::infoRecord(path, QDateTime::currentDateTime()), {}, place,
                                                  &next);
    if (!placed)
        return std::unexpected(changed ? changedText() : describe(placed.error()));
    return trash->filesPath + u'/' + *placed;
}

void TrashRecycler::recycleBatch(QList<Item> items, Completion completion)
{
    auto job = [this, items = std::move(items), completion = std::move(completion)] {
        QList<Outcome> outcomes;
        outcomes.reserve(items.size());
        OpenTrashes open;
        open.carried = carried_.get();
        for (const Item& item : items)
            outcomes.append(recycle(item, open));
        // Only names used more than once are worth carrying; a name used once costs one probe more.
        for (const auto& [device, trash] : open.byDevice) {
            if (const auto stamp = TrashStamp::of(*trash)) {
                QHash<QString, qint64> worth;
                for (auto it = trash->nextCandidate.cbegin(); it != trash->nextCandidate.cend(); ++it)
                    if (it.value() > 2)
                        worth.insert(it.key(), it.value());
                carried_->byDevice[device] = {*stamp, std::move(worth)};
            }
        }
        if (completion)
            completion(std::move(outcomes));
    };
    worker_->post(std::move(job));
}

}  // namespace tarnwick
