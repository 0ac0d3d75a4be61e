#include "platform/fs/Recycler.h"

#include "platform/fs/FileIdentity.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/NativePath.h"
#include "platform/fs/NoReplaceMove.h"
#include "platform/system/Workers.h"
#include "platform/fs/Trash.h"
#include "platform/fs/TrashPlacement.h"
#include "platform/fs/UniqueFd.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>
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

// A folder made on the way to a Trash, by the folder it was made in.
struct MadeFolder {
    UniqueFd parent;
    QByteArray name;
};
using MadeFolders = std::vector<MadeFolder>;

// Takes the folders made back out, innermost first, where they are still empty.
void removeIfEmpty(MadeFolders& made)
{
    for (auto it = made.rbegin(); it != made.rend(); ++it)
        ::unlinkat(it->parent.get(), it->name.constData(), AT_REMOVEDIR);
    made.clear();
}

struct TrashFds {
    UniqueFd base;  // the folder holding files/ and info/
    UniqueFd files;
    UniqueFd info;
    QString filesPath;
    QString topdir;  // the mount's root for a top-directory Trash, whose records name paths below it; else empty
    // Of the folders held above, read once: a held folder stays the same inode.
    struct stat baseSt {};
    struct stat filesSt {};
    struct stat infoSt {};
    // Per name, the first candidate not known to be taken.
    QHash<QString, qint64> nextCandidate;
    // Shared by a batch's lanes: whichever finds out first tells the others.
    struct RenameSupport {
        std::atomic<NoReplaceRename> known = NoReplaceRename::unknown;
        RenameSupport() = default;
        RenameSupport(RenameSupport&& other) noexcept : known(other.known.load()) {}
        RenameSupport& operator=(RenameSupport&& other) noexcept
        {
            known = other.known.load();
            return *this;
        }
    } rename;
    MadeFolders made;  // by this batch, outermost first
};

// What files/ and info/ looked like when a batch left them; a later batch reuses the name hints only
// when neither folder has changed since, so a name freed in between is found again. (A name freed within
// the same clock tick as the batch's last move may be passed over for a higher free one: still unique.)
struct TrashStamp {
    ino_t files = 0;
    ino_t info = 0;
    timespec filesChanged{};
    timespec infoChanged{};

    static std::optional<TrashStamp> of(const TrashFds& trash)
    {
        struct stat files {
        }, info{};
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

bool sameInode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An open folder of the Trash must be owned by `uid` and lie on the mount `mount`.
int checkOwnFolder(int fd, uid_t uid, std::uint64_t mount)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    const auto on = mountIdOf(fd);
    if (!on)
        return on.error();
    if (st.st_uid != uid || *on != mount)
        return EPERM;
    return 0;
}

// Not an errno: a top-directory Trash folder that other users can write to, and that stays so.
constexpr int kWritableByOthers = -1;

// A top-directory Trash is the user's alone: a folder of it that group or others may write to is made
// private. Where the mount gives every folder its modes (vfat, exfat, ntfs mounted with umask=), the change
// does not take, and only a mount that keeps others out (uid= and a umask denying their writes) is used.
int keepOthersOut(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return 0;
    if (::fchmod(fd, st.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH)) == 0 && ::fstat(fd, &st) == 0 &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return 0;
    return kWritableByOthers;
}

// Opens or makes the folder `name` in `parentFd` (0700), then requires it to be a folder, no link, owned
// by `uid`, on the mount `mount`. A folder it makes is noted in `made`.
std::expected<UniqueFd, int> ownFolder(int parentFd, const char* name, uid_t uid, std::uint64_t mount,
                                       MadeFolders& made)
{
    if (::mkdirat(parentFd, name, 0700) == 0)
        made.push_back({UniqueFd(::fcntl(parentFd, F_DUPFD_CLOEXEC, 0)), QByteArray(name)});
    else if (errno != EEXIST)
        return std::unexpected(errno);
    UniqueFd fd(FolderFd::openFolderAt(parentFd, name));
    if (!fd)
        return std::unexpected(errno);
    if (const int error = checkOwnFolder(fd.get(), uid, mount))
        return std::unexpected(error);
    return fd;
}

// What a failed opening made goes again.
std::expected<TrashFds, int> openTrashIn(UniqueFd base, const QString& basePath, uid_t uid, std::uint64_t mount,
                                         MadeFolders made)
{
    auto files = ownFolder(base.get(), "files", uid, mount, made);
    auto info = files ? ownFolder(base.get(), "info", uid, mount, made) : std::unexpected(files.error());
    if (!info) {
        removeIfEmpty(made);
        return std::unexpected(info.error());
    }
    TrashFds trash;
    if (::fstat(base.get(), &trash.baseSt) != 0 || ::fstat(files->get(), &trash.filesSt) != 0 ||
        ::fstat(info->get(), &trash.infoSt) != 0) {
        const int error = errno;
        removeIfEmpty(made);
        return std::unexpected(error);
    }
    trash.base = std::move(base);
    trash.files = std::move(*files);
    trash.info = std::move(*info);
    trash.filesPath = basePath + QStringLiteral("/files");
    trash.made = std::move(made);
    // A record left by a mover killed before its item was in: trash-list would show what cannot be restored.
    Trash::removeKilledMoversRecords(trash.files.get(), trash.info.get());
    return trash;
}

// The top-directory Trash of the mount `mount`, whose root is at `topdir`.
std::expected<TrashFds, int> topdirTrash(const QString& topdir, std::uint64_t mount)
{
    UniqueFd top(FolderFd::openFolder(QFile::encodeName(topdir), true));
    if (!top)
        return std::unexpected(errno);
    // Something mounted over the top since would take the Trash onto another mount.
    const auto topMount = mountIdOf(top.get());
    if (!topMount)
        return std::unexpected(topMount.error());
    if (*topMount != mount)
        return std::unexpected(EXDEV);
    const uid_t uid = ::geteuid();
    const QByteArray uidName = QByteArray::number(uid);
    const QString base = topdir == QLatin1String("/") ? QString() : topdir;
    // $topdir/.Trash: an administrator's shared folder, used only when it is a real sticky folder.
    struct stat shared {};
    if (::fstatat(top.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
        (shared.st_mode & S_ISVTX)) {
        UniqueFd sharedFd(FolderFd::openFolderAt(top.get(), ".Trash"));
        if (sharedFd && mountIdOf(sharedFd.get()) == mount) {
            MadeFolders made;
            auto mine = ownFolder(sharedFd.get(), uidName.constData(), uid, mount, made);
            if (mine && keepOthersOut(mine->get()) == 0) {
                if (auto trash = openTrashIn(std::move(*mine), base + "/.Trash/" + QString::fromLatin1(uidName), uid,
                                             mount, std::move(made));
                    trash && keepOthersOut(trash->files.get()) == 0 && keepOthersOut(trash->info.get()) == 0) {
                    trash->topdir = topdir;
                    return trash;
                }
            } else {
                removeIfEmpty(made);
            }
        }
    }
    const QByteArray own = ".Trash-" + uidName;
    MadeFolders made;
    auto mine = ownFolder(top.get(), own.constData(), uid, mount, made);
    if (!mine) {
        removeIfEmpty(made);
        return std::unexpected(mine.error());
    }
    if (const int error = keepOthersOut(mine->get())) {
        removeIfEmpty(made);
        return std::unexpected(error);
    }
    auto trash = openTrashIn(std::move(*mine), base + u'/' + QString::fromLatin1(own), uid, mount, std::move(made));
    if (!trash)
        return trash;
    for (const int folder : {trash->files.get(), trash->info.get()})
        if (const int error = keepOthersOut(folder))
            return std::unexpected(error);
    trash->topdir = topdir;
    return trash;
}

// The mount the user's own Trash is on, or would be made on. When the way there is broken, the home's: its
// items then fail with what is wrong there, and no other Trash is made in its stead.
std::expected<std::uint64_t, int> userTrashMount(const QString& home)
{
    UniqueFd deepest;
    const auto trash = Trash::openUserTrash(home, false, &deepest);
    if (trash)
        return mountIdOf(trash->get());
    if (trash.error() == ENOENT && deepest)
        return mountIdOf(deepest.get());
    UniqueFd homeFd(FolderFd::openFolder(QFile::encodeName(home), true));
    if (!homeFd)
        return std::unexpected(errno);
    return mountIdOf(homeFd.get());
}

std::expected<TrashFds, int> homeTrash(const QString& home, std::uint64_t mount)
{
    auto base = Trash::openUserTrash(home, true);
    if (!base)
        return std::unexpected(base.error());
    const auto on = mountIdOf(base->get());
    if (!on)
        return std::unexpected(on.error());
    if (*on != mount)
        return std::unexpected(EXDEV);
    return openTrashIn(std::move(*base), Trash::userTrashBase(home), ::geteuid(), mount, {});
}

// Whether the open folder `fd` is the item `item` or lies below it.
bool liesIn(int fd, const struct stat& item)
{
    UniqueFd here(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; here && depth < 4096; ++depth) {
        struct stat st {};
        if (::fstat(here.get(), &st) != 0)
            return false;
        if (sameInode(st, item))
            return true;
        UniqueFd up(::openat(here.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up || ::fstat(up.get(), &above) != 0 || sameInode(above, st))
            return false;
        here = std::move(up);
    }
    return false;
}

// Lanes a batch of files moves in at once. More only wait longer: every record goes into one info/, every
// item into one files/, each folder takes its changes one at a time, and the kernel takes moves between
// folders of one file system one at a time.
constexpr std::size_t kLanes = 3;
// Fewer items than this go one after another: starting the lanes would cost more than they save.
constexpr qsizetype kFewestForLanes = 16;

// Every name an item can take in files/ keeps the start of its own name up to its first dot, at least its
// first 32 characters (a shortened name keeps far more), so items whose names could meet share this key.
QString laneKey(const QString& name)
{
    const qsizetype dot = name.indexOf(u'.');
    return name.left(std::min<qsizetype>(dot < 0 ? name.size() : dot, 32));
}

// The items of each lane, in batch order; a single lane (all of them, in order) unless every item is a file
// and no item's path lies below another's (through a link the later one's path would no longer lead there).
std::vector<std::vector<qsizetype>> lanesOf(const QList<TrashRecycler::Item>& items)
{
    const auto inOrder = [&] {
        std::vector<qsizetype> all(std::size_t(items.size()));
        std::iota(all.begin(), all.end(), qsizetype(0));
        return std::vector<std::vector<qsizetype>>{std::move(all)};
    };
    if (items.size() < kFewestForLanes || std::thread::hardware_concurrency() < 2)
        return inOrder();
    QStringList paths;
    paths.reserve(items.size());
    for (const TrashRecycler::Item& item : items) {
        if (item.folder)
            return inOrder();
        paths.append(QDir::cleanPath(item.path));
    }
    const QSet<QString> listed(paths.cbegin(), paths.cend());
    for (const QString& path : listed)
        for (qsizetype slash = path.lastIndexOf(u'/'); slash > 0; slash = path.lastIndexOf(u'/', slash - 1))
            if (listed.contains(path.left(slash)))
                return inOrder();
    std::vector<std::vector<qsizetype>> lanes(kLanes);
    for (qsizetype i = 0; i < paths.size(); ++i)
        lanes[qHash(laneKey(paths[i].mid(paths[i].lastIndexOf(u'/') + 1))) % kLanes].push_back(i);
    std::erase_if(lanes, [](const std::vector<qsizetype>& lane) { return lane.empty(); });
    return lanes;
}

}  // namespace

// Name hints a batch leaves for the next one, by mount; touched by the worker only.
struct TrashRecycler::CarriedHints {
    struct Entry {
        TrashStamp stamp;
        QHash<QString, qint64> nextCandidate;
    };
    std::map<std::uint64_t, Entry> byMount;
};

struct TrashRecycler::OpenTrashes {
    // What the lanes of a batch share, behind its lock: the Trash folders and what was found about them.
    struct Shared {
        std::mutex lock;
        std::optional<std::expected<std::uint64_t, int>> homeMount;
        std::map<std::uint64_t, std::shared_ptr<TrashFds>> byMount;
        // Mounts whose Trash could not be used, and why: tried once per batch.
        std::map<std::uint64_t, RecycleError> unusable;
        TrashRecycler::CarriedHints* carried = nullptr;

        // Trash folders made for items that all stayed out go again.
        void removeEmptyMade()
        {
            for (auto& [mount, trash] : byMount)
                removeIfEmpty(trash->made);
        }
        ~Shared() { removeEmptyMade(); }
    };
    // The folder of the item before: a batch's items mostly share their folders.
    struct {
        QString path;
        UniqueFd fd;
        EntryStatus status;
    } folder;
    // The deletion time of the records, read again when the second changes: records name whole seconds.
    qint64 second = -1;
    QDateTime deleted;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

namespace {

using OpenTrashes = TrashRecycler::OpenTrashes;

// Opens the item's folder into `open`. The folder held for the item before serves again while its path still
// leads to that very folder: one look at the path tells, and is as fresh as opening it anew; what that look
// found is given then.
std::expected<std::optional<EntryStatus>, RecycleError> openItemFolder(const QString& parentPath, OpenTrashes& open)
{
    const QByteArray nativeParent = QFile::encodeName(parentPath);
    if (open.folder.fd && open.folder.path == parentPath) {
        const auto now = entryStatusAt(AT_FDCWD, nativeParent.constData());
        if (now && S_ISDIR(now->st.st_mode) && sameInode(now->st, open.folder.status.st) &&
            now->mountId == open.folder.status.mountId)
            return std::optional<EntryStatus>(*now);
    }
    open.folder = {};
    UniqueFd opened(FolderFd::openFolder(nativeParent, false));
    if (!opened)
        return std::unexpected(errno == ELOOP || errno == ENOTDIR ? RecycleError::changed() : describe(errno));
    open.folder.fd = std::move(opened);
    return std::optional<EntryStatus>();
}

// Holds the item in the folder `open` has, while it is still the one listed. Nothing of another mount or
// another user, and nothing out of sight, is taken along. Of anything but a folder that is what was checked on
// it just now; that its name still leads to it is checked at the move.
std::expected<HeldItem, RecycleError> holdCheckedItem(const QString& path, const QString& parentPath,
                                                      const QByteArray& source, const FileIdentity& identity,
                                                      const std::optional<EntryStatus>& folderNow,
                                                      const MountInfo& mounts, OpenTrashes& open)
{
    const int parentFd = open.folder.fd.get();
    auto held = openVerifiedItem(parentFd, source, identity, folderNow ? &*folderNow : nullptr);
    if (!held) {
        open.folder = {};
        return std::unexpected(held.error());
    }
    open.folder.path = parentPath;
    open.folder.status.st = held->parent;
    open.folder.status.mountId = held->mountId;
    if (S_ISDIR(held->st.st_mode)) {
        if (const auto concern = TreeSafety::check(parentFd, source, path, mounts, {}, &held->st); !concern)
            return std::unexpected(concern.error() == ESTALE ? RecycleError::changed() : describe(concern.error()));
        else if (*concern)
            return std::unexpected(RecycleError::refused(**concern));
    }
    return held;
}

// Why the Trash at `where` could not be opened, in the words the user gets.
RecycleError unusableTrash(int error, bool home, const QString& where)
{
    if (home && error == ELOOP)
        return RecycleError::trashOutsideHome(where);
    if (error == ENODEV)
        return RecycleError::trashUnusable(where, QStringLiteral("no mount of its file system is known"));
    if (error == kWritableByOthers)
        return RecycleError::trashUnusable(
            where, QStringLiteral("other users can write to its Trash folder, as the disk's mount options give every "
                                  "folder on it (mount it with uid= and a umask that denies group and other writes)"));
    return RecycleError::trashUnusable(where, describe(error));
}

// Which Trash: the user's own when it is on the item's mount, else the top directory of that mount. Opening one
// may wait on a slow disk, so it is done outside the lanes' lock: the other lanes go on with the Trashes they
// have.
std::expected<std::shared_ptr<TrashFds>, RecycleError> trashForMount(const QString& home, const MountInfo& mounts,
                                                                     std::uint64_t mount, const QString& parentPath,
                                                                     OpenTrashes::Shared& shared)
{
    std::unique_lock sharedLock(shared.lock);
    if (!shared.homeMount) {
        sharedLock.unlock();
        auto found = userTrashMount(home);
        sharedLock.lock();
        if (!shared.homeMount)
            shared.homeMount = std::move(found);
    }
    if (!*shared.homeMount) {
        const QString cause = describe(shared.homeMount->error());
        return std::unexpected(RecycleError::trashUnusable(Trash::userTrashBase(home), cause));
    }
    const bool inHome = **shared.homeMount == mount;
    // Each round ends with the mount in one of the two maps, so the second round leaves.
    for (;;) {
        if (const auto known = shared.unusable.find(mount); known != shared.unusable.end())
            return std::unexpected(known->second);
        if (const auto cached = shared.byMount.find(mount); cached != shared.byMount.end())
            return cached->second;
        sharedLock.unlock();
        std::expected<TrashFds, int> made = std::unexpected(ENODEV);
        QString where = Trash::userTrashBase(home);
        if (inHome) {
            made = homeTrash(home, mount);
        } else {
            std::optional<MountEntry> entry;
            for (const MountEntry& each : mounts.mounts())
                if (std::uint64_t(each.mountId) == mount)
                    entry = each;
            where = entry ? entry->mountPoint : parentPath;
            if (entry)
                made = topdirTrash(entry->mountPoint, mount);
        }
        sharedLock.lock();
        if (shared.unusable.contains(mount))
            continue;
        if (const auto cached = shared.byMount.find(mount); cached != shared.byMount.end()) {
            // Another lane opened it meanwhile: its folders serve, and what this opening made is taken out
            // with theirs at the end when it is still empty.
            if (made)
                std::move(made->made.begin(), made->made.end(), std::back_inserter(cached->second->made));
            continue;
        }
        if (!made) {
            shared.unusable.emplace(mount, unusableTrash(made.error(), inHome, where));
            continue;
        }
        auto fresh = std::make_shared<TrashFds>(std::move(*made));
        if (shared.carried) {
            auto& carried = shared.carried->byMount;
            const auto found = carried.find(mount);
            if (found != carried.end()) {
                if (TrashStamp::of(*fresh) == found->second.stamp)
                    fresh->nextCandidate = std::move(found->second.nextCandidate);
                carried.erase(found);
            }
        }
        shared.byMount.emplace(mount, std::move(fresh));
    }
}

// An item that is that Trash, holds it, or lies in its files/ already stays. Told apart by identity, not by
// path: a link on the way may give the Trash another name.
std::optional<RecycleError> refusedByTrash(const HeldItem& held, const TrashFds& trash)
{
    const struct stat& st = held.st;
    if (sameInode(st, trash.infoSt) || sameInode(held.parent, trash.baseSt) ||
        (S_ISDIR(st.st_mode) && liesIn(trash.base.get(), st)))
        return RecycleError(QStringLiteral("The Trash folder itself cannot be moved to the Trash"));
    if (sameInode(held.parent, trash.filesSt))
        return RecycleError(QStringLiteral("The item is in the Trash already"));
    return std::nullopt;
}

// The move of a held item into files/ under each name the placement offers, and what those moves found.
struct MoveIn {
    const HeldItem& held;
    int parentFd;
    const QByteArray& source;
    const QString& path;
    TrashFds& trash;
    const MountInfo& mounts;
    const std::function<void(const QString&)>& beforeMove;
    const std::function<void(const QString&)>& afterMove;
    bool changed = false;
    std::optional<TreeConcern> mounted;
    QString stuckIn;

    Trash::Placement place(const QString& candidate)
    {
        if (beforeMove)
            beforeMove(path);
        const struct stat& st = held.st;
        const QByteArray target = QFile::encodeName(candidate);
        struct stat there {};
        if (::fstatat(parentFd, source.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !sameInode(there, st)) {
            changed = true;
            return {ESTALE, false};
        }
        NoReplaceRename rename = trash.rename.known;
        const int error =
            moveWithoutReplacing(parentFd, source.constData(), trash.files.get(), target.constData(), st, rename);
        trash.rename.known = rename;
        if (error) {
            changed = error == ESTALE;
            return {error, false};
        }
        struct stat moved {};
        if (::fstatat(trash.files.get(), target.constData(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameInode(moved, st)) {
            // A mount made below the folder after its check went along with it: the folder goes back, so
            // that emptying the Trash never reaches what is mounted there.
            if (S_ISDIR(st.st_mode))
                mounted = TreeSafety::mountInTable(held.fd.get(), path, mounts);
            if (!mounted) {
                if (afterMove)
                    afterMove(path);
                return {};
            }
            NoReplaceRename back = trash.rename.known;
            if (moveWithoutReplacing(trash.files.get(), target.constData(), parentFd, source.constData(), st, back) !=
                0) {
                stuckIn = trash.filesPath + u'/' + candidate;
                return {EBUSY, true};
            }
            return {EBUSY, false};
        }
        // Swapped in between: whatever landed goes back where it came from.
        changed = true;
        NoReplaceRename back = trash.rename.known;
        if (moved.st_ino == 0 ||
            moveWithoutReplacing(trash.files.get(), target.constData(), parentFd, source.constData(), moved, back) != 0)
            return {ESTALE, true};
        return {ESTALE, false};
    }

    // The item's outcome from what the placement gave.
    TrashRecycler::Outcome outcome(const std::expected<QString, int>& placed) const
    {
        if (!placed && mounted) {
            RecycleError error = RecycleError::refused(*mounted);
            if (!stuckIn.isEmpty())
                error.text +=
                    QStringLiteral("; the folder is in the Trash as %1 and could not be moved back").arg(stuckIn);
            return std::unexpected(error);
        }
        if (!placed)
            return std::unexpected(changed ? RecycleError::changed() : describe(placed.error()));
        return trash.filesPath + u'/' + *placed;
    }
};

}  // namespace

TrashRecycler::TrashRecycler(QString home, std::shared_ptr<const MountInfo> mounts)
    : home_(QDir::cleanPath(std::move(home))), mounts_(mounts ? std::move(mounts) : MountInfo::system()),
      carried_(std::make_unique<CarriedHints>()), worker_(std::make_unique<SerialQueue>())
{
}

void TrashRecycler::sweepHomeTrashOnce()
{
    // The user's own Trash is where a killed run most likely left records, whether or not this run moves
    // anything there; another mount's Trash is swept when a move or Empty Trash next opens it.
    std::call_once(homeSwept_, [this] {
        const auto base = Trash::openUserTrash(home_, false);
        if (!base)
            return;
        const UniqueFd files(FolderFd::openFolderAt(base->get(), "files"));
        const UniqueFd info(FolderFd::openFolderAt(base->get(), "info"));
        if (files && info)
            Trash::removeKilledMoversRecords(files.get(), info.get());
    });
}

// The worker finishes the batches already given before it goes.
TrashRecycler::~TrashRecycler() = default;

RecycleError RecycleError::changed()
{
    return {Code::changed, QStringLiteral("The item changed since it was listed")};
}

RecycleError RecycleError::notReached()
{
    return {Code::notReached, QStringLiteral("The move to the Trash was stopped before this item")};
}

RecycleError RecycleError::mountPoint()
{
    return {Code::mountPoint, QStringLiteral("A mount point cannot be moved to the Trash")};
}

RecycleError RecycleError::trashOutsideHome(const QString& trash)
{
    RecycleError error(Code::trashOutsideHome,
                       QStringLiteral("The way to the Trash folder %1 goes through a link that leads out of the home "
                                      "folder or round in a circle; nothing is moved there")
                           .arg(trash));
    error.trash = trash;
    return error;
}

RecycleError RecycleError::trashUnusable(const QString& trash, const QString& cause)
{
    RecycleError error(Code::trashUnusable, QStringLiteral("The Trash on %1 could not be used: %2").arg(trash, cause));
    error.trash = trash;
    return error;
}

std::expected<HeldItem, RecycleError> openVerifiedItem(int parentFd, const QByteArray& name,
                                                       const FileIdentity& identity, const EntryStatus* folderNow)
{
    HeldItem item;
    item.fd = UniqueFd(::openat(parentFd, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!item.fd)
        return std::unexpected(errno == ENOENT ? RecycleError::changed() : describe(errno));
    // One look at each: identity, what is needed of the entry and the mounts.
    const auto now = entryStatusAt(item.fd.get(), "");
    if (!now)
        return std::unexpected(describe(now.error()));
    if (!sameFile(identity, now->identity))
        return std::unexpected(RecycleError::changed());
    const auto folder = folderNow ? std::expected<EntryStatus, int>(*folderNow) : entryStatusAt(parentFd, "");
    if (!folder)
        return std::unexpected(describe(folder.error()));
    if (!now->mountId || !folder->mountId)
        return std::unexpected(describe(ENOTSUP));
    if (*now->mountId != *folder->mountId)
        return std::unexpected(RecycleError::mountPoint());
    item.st = now->st;
    item.mountId = *now->mountId;
    item.parent = folder->st;
    return item;
}

RecycleError RecycleError::refused(const TreeConcern& concern)
{
    RecycleError error;
    switch (concern.kind) {
    case TreeConcern::Kind::mountPoint: return mountPoint();
    case TreeConcern::Kind::holdsMount:
        error = {Code::holdsMount, QStringLiteral("Another disk or folder is mounted at %1").arg(concern.path)};
        break;
    case TreeConcern::Kind::unreadable:
        error = {Code::unreadable, QStringLiteral("%1 could not be read").arg(concern.path)};
        break;
    case TreeConcern::Kind::othersEntry:
        error = {Code::othersEntry, QStringLiteral("%1 belongs to another user").arg(concern.path)};
        break;
    }
    error.where = concern.path;
    return error;
}

std::expected<void, RecycleError> Recycler::trashIdentified(const QString& path, const FileIdentity& identity)
{
    const auto now = fileIdentityOfPath(path);
    if (!now || !sameFile(identity, *now))
        return std::unexpected(RecycleError::changed());
    return trashOne(path);
}

std::expected<void, RecycleError> TrashRecycler::trashOne(const QString& path)
{
    const auto identity = fileIdentityOfPath(path);
    if (!identity)
        return std::unexpected(describe(identity.error()));
    const auto moved = recycle({path, *identity});
    if (!moved)
        return std::unexpected(moved.error());
    return {};
}

std::expected<void, RecycleError> TrashRecycler::trashIdentified(const QString& path, const FileIdentity& identity)
{
    const auto moved = recycle({path, identity});
    if (!moved)
        return std::unexpected(moved.error());
    return {};
}

TrashRecycler::Outcome TrashRecycler::recycle(const Item& item)
{
    sweepHomeTrashOnce();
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
    const auto folderNow = openItemFolder(parentPath, open);
    if (!folderNow)
        return std::unexpected(folderNow.error());
    const QByteArray source = QFile::encodeName(name);
    // Held from here to the end of the move.
    const auto held = holdCheckedItem(path, parentPath, source, item.identity, *folderNow, *mounts_, open);
    if (!held)
        return std::unexpected(held.error());
    const auto trash = trashForMount(home_, *mounts_, held->mountId, parentPath, *open.shared);
    if (!trash)
        return std::unexpected(trash.error());
    if (auto refused = refusedByTrash(*held, **trash))
        return std::unexpected(std::move(*refused));

    // The name's hint is this lane's alone: every item that could take one of its names is in this lane.
    qint64 next = 0;
    {
        std::lock_guard lock(open.shared->lock);
        next = (*trash)->nextCandidate.value(name, 0);
    }
    if (const qint64 second = QDateTime::currentSecsSinceEpoch(); second != open.second) {
        open.second = second;
        open.deleted = QDateTime::fromSecsSinceEpoch(second);
    }
    MoveIn move{*held, open.folder.fd.get(), source, path, **trash, *mounts_, beforeMove_, afterMove_, false, {}, {}};
    // A top-directory Trash names its items below the mount's root, so a disk mounted elsewhere restores them.
    const auto placed =
        Trash::placeUnderFreeName((*trash)->files.get(), (*trash)->info.get(), name,
                                  Trash::infoRecord(Trash::recordedPath(path, (*trash)->topdir), open.deleted), {},
                                  [&move](const QString& candidate) { return move.place(candidate); }, &next);
    {
        std::lock_guard lock(open.shared->lock);
        (*trash)->nextCandidate.insert(name, next);
    }
    return move.outcome(placed);
}

void TrashRecycler::setBeforeEachItem(std::function<void(const QString&)> hook)
{
    beforeEachItem_ = std::move(hook);
}

void TrashRecycler::recycleBatch(QList<Item> items, Completion completion, Stop stop)
{
    auto job = [this, items = std::move(items), completion = std::move(completion), stop = std::move(stop)] {
        sweepHomeTrashOnce();
        QList<Outcome> outcomes(items.size());
        auto shared = std::make_shared<OpenTrashes::Shared>();
        shared->carried = carried_.get();
        Outcome* const out = outcomes.data();
        const auto runLane = [&](const std::vector<qsizetype>& lane) {
            OpenTrashes open;
            open.shared = shared;
            bool stopped = false;
            for (const qsizetype index : lane) {
                stopped = stopped || (stop && stop());
                if (stopped) {
                    out[index] = std::unexpected(RecycleError::notReached());
                    continue;
                }
                if (beforeEachItem_)
                    beforeEachItem_(items[index].path);
                out[index] = recycle(items[index], open);
            }
        };
        const std::vector<std::vector<qsizetype>> lanes = lanesOf(items);
        {
            WorkGroup others;
            for (std::size_t lane = 1; lane < lanes.size(); ++lane)
                others.start([&runLane, &lanes, lane] { runLane(lanes[lane]); });
            runLane(lanes.front());
        }
        // Only names used more than once are worth carrying; a name used once costs one probe more.
        for (const auto& [mount, trash] : shared->byMount) {
            if (const auto stamp = TrashStamp::of(*trash)) {
                QHash<QString, qint64> worth;
                for (auto it = trash->nextCandidate.cbegin(); it != trash->nextCandidate.cend(); ++it)
                    if (it.value() > 2)
                        worth.insert(it.key(), it.value());
                carried_->byMount[mount] = {*stamp, std::move(worth)};
            }
        }
        shared->removeEmptyMade();
        if (completion)
            completion(std::move(outcomes));
    };
    worker_->post(std::move(job));
}

}  // namespace tarnwick
