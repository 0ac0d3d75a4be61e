#include "helper/TrashRequest.h"

#include "helper/allowlist/HelperProtocol.h"
#include "helper/allowlist/TrashPayload.h"
#include "platform/FdIo.h"
#include "platform/Trash.h"
#include "platform/TrashPlacement.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::helper {
namespace {

QString invalidTrashDir() { return QLatin1String(HelperProtocol::kInvalidTrashDir); }

QString expectedTrashFolder(const QString& home)
{
    return home == QLatin1String("/") ? QStringLiteral("/.local/share/Trash/files") : Trash::homeTrashFolder(home);
}

// The folders between the home and the Trash, as Trash::homeTrashFolder builds it. They are the user's
// to make: root only verifies them.
const QStringList& chainBelowHome()
{
    static const QStringList chain = {QStringLiteral(".local"), QStringLiteral("share")};
    return chain;
}

// Opens one folder of the chain, creating it for the user when it is missing and `mayCreate`. An existing
// folder must be the user's own and no link.
std::expected<UniqueFd, QString> openOrCreateUserFolder(int parentFd, const QString& name, uid_t uid, gid_t gid,
                                                        bool mayCreate = true)
{
    const QByteArray native = nativePath(name);
    bool created = false;
    auto fd = openSubdirectory(parentFd, native);
    if (!fd && fd.error() == ENOENT && mayCreate) {
        if (::mkdirat(parentFd, native.constData(), 0700) == 0)
            created = true;
        else if (errno != EEXIST)  // another request made it a moment ago
            return std::unexpected(errnoDescription(errno));
        fd = openSubdirectory(parentFd, native);
    }
    if (!fd) {
        // A link or a file where a folder belongs is never repaired.
        if (fd.error() == ELOOP || fd.error() == ENOTDIR)
            return std::unexpected(invalidTrashDir());
        return std::unexpected(errnoDescription(fd.error()));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(invalidTrashDir());
    if (created) {
        if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd->get(), uid, gid) != 0)
            return std::unexpected(errnoDescription(errno));
        if (::fchmod(fd->get(), 0700) != 0)
            return std::unexpected(errnoDescription(errno));
        if (::fstat(fd->get(), &st) != 0)
            return std::unexpected(invalidTrashDir());
    }
    if (st.st_uid != uid)
        return std::unexpected(invalidTrashDir());
    return std::move(*fd);
}

// Owner and group a moved or copied entry gets: the user's, except that a file with another name elsewhere
// (a hard link into the tree) may be anyone's, and handing it over would give away that other name too.
std::pair<uid_t, gid_t> handedOverOwner(const struct stat& st, uid_t uid, gid_t gid)
{
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
        return {st.st_uid, st.st_gid};
    return {uid, gid};
}

// Hands the entry `name` in `parentFd` (already checked to be the moved item) to the user; for a folder,
// its entries first and the folder after them, never entering another device.
void handOver(int parentFd, const QByteArray& name, const QString& displayPath, dev_t device, uid_t uid, gid_t gid,
              std::map<QString, int>& failures)
{
    TreeWalk walk(parentFd, name, displayPath);
    while (auto step = walk.next()) {
        if (step->kind == TreeWalk::Step::Kind::Aborted) {
            failures[displayPath] = step->error;
            continue;
        }
        if (step->kind == TreeWalk::Step::Kind::Leave) {
            if (step->error != 0)
                failures[walk.pathOf(*step)] = step->error;
            struct stat st {};
            if (step->folderFd >= 0 && ::fstat(step->folderFd, &st) == 0 && (st.st_uid != uid || st.st_gid != gid) &&
                ::fchown(step->folderFd, uid, gid) != 0)
                failures[walk.pathOf(*step)] = errno;
            continue;
        }
        if (step->error != 0) {
            failures[walk.pathOf(*step)] = step->error;
            continue;
        }
        if (step->st.st_dev != device)
            continue;
        if (S_ISDIR(step->st.st_mode)) {
            walk.descend();
            continue;
        }
        const auto [owner, group] = handedOverOwner(step->st, uid, gid);
        if (owner != uid || group != gid) {
            if (step->st.st_uid != uid || step->st.st_gid != gid)
                failures[walk.pathOf(*step)] = EMLINK;
            continue;
        }
        if (step->st.st_uid == uid && step->st.st_gid == gid)
            continue;
        // The descriptor pins the inode that was looked at, so a swapped name cannot redirect the change.
        UniqueFd pinned(::openat(step->dirFd, step->name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!pinned || ::fstat(pinned.get(), &st) != 0) {
            failures[walk.pathOf(*step)] = errno;
        } else if (st.st_dev != step->st.st_dev || st.st_ino != step->st.st_ino) {
            failures[walk.pathOf(*step)] = ESTALE;
        } else if (::fchownat(pinned.get(), "", uid, gid, AT_EMPTY_PATH) != 0) {
            failures[walk.pathOf(*step)] = errno;
        }
    }
}

const struct timespec* timesOf(const struct stat& st, struct timespec (&times)[2])
{
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
    return times;
}

// Copies the regular file `name` of `dirFd`, which must still be the inode `listed` describes, to `target`
// in `targetDirFd`: its bytes, its mode without set-id bits, its times, and the owner the hand-over would
// give it. The source must not change while it is read. A failure removes the partial copy.
int copyRegularFile(int dirFd, const QByteArray& name, const struct stat& listed, int targetDirFd,
                    const QByteArray& target, const ConsoleUser& user, bool sync)
{
    UniqueFd in(::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in)
        return errno;
    if (::fstat(in.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return EXDEV;
    if (st.st_dev != listed.st_dev || st.st_ino != listed.st_ino)
        return ESTALE;
    UniqueFd out(::openat(targetDirFd, target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return errno;
    const auto fail = [&](int error) {
        ::unlinkat(targetDirFd, target.constData(), 0);
        return error;
    };
    char buffer[1 << 16];
    off_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        if (!FdIo::writeAll(out.get(), QByteArray::fromRawData(buffer, n)))
            return fail(errno);
        copied += n;
    }
    // Written to while it was read: the copy may not be what the file is.
    struct stat after {};
    if (::fstat(in.get(), &after) != 0)
        return fail(errno);
    if (copied != st.st_size || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
        return fail(ESTALE);
    struct timespec times[2];
    const auto [owner, group] = handedOverOwner(st, user.uid, user.gid);
    // Root's copy never carries set-id bits, not even until the owner changes.
    if (::fchown(out.get(), owner, group) != 0 || ::fchmod(out.get(), st.st_mode & 01777) != 0 ||
        ::futimens(out.get(), timesOf(st, times)) != 0 || (sync && ::fsync(out.get()) != 0))
        return fail(errno);
    return 0;
}

// Copies a regular file to another file system and removes the original: what a move between volumes
// does. The name must still hold the copied inode when it goes.
std::expected<ItemIdentity, int> copyFileAcross(int parentFd, const QByteArray& name, const ItemIdentity& identity,
                                                int targetDirFd, const QByteArray& target, const ConsoleUser& user)
{
    struct stat st {};
    if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
    if (std::int64_t(st.st_dev) != identity.device || std::uint64_t(st.st_ino) != identity.inode)
        return std::unexpected(ESTALE);
    if (const int error = copyRegularFile(parentFd, name, st, targetDirFd, target, user, true); error != 0)
        return std::unexpected(error);
    struct stat again {}, copied {};
    const auto removeCopy = [&](int error) -> std::expected<ItemIdentity, int> {
        ::unlinkat(targetDirFd, target.constData(), 0);
        return std::unexpected(error);
    };
    if (::fstatat(targetDirFd, target.constData(), &copied, AT_SYMLINK_NOFOLLOW) != 0)
        return removeCopy(errno);
    if (::fstatat(parentFd, name.constData(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino)
        return removeCopy(ESTALE);
    if (::unlinkat(parentFd, name.constData(), 0) != 0)
        return removeCopy(errno);
    return ItemIdentity{std::int64_t(copied.st_dev), std::uint64_t(copied.st_ino)};
}

// Another login account's item is that user's to remove, not the requester's through root; root's and
// system accounts' items are what the helper is for.
bool belongsToOtherLoginUser(uid_t owner, uid_t requester, uid_t firstLoginUid)
{
    return owner != 0 && owner >= firstLoginUid && owner != requester;
}

// A folder that holds another login account's entry anywhere below it would hand that entry to the
// requester with the rest, so the whole folder is that account's business too. A walk that cannot be
// finished counts the same way: what it could not see may be anyone's.
bool holdsOtherLoginUsersEntry(int parentFd, const QByteArray& name, uid_t requester, uid_t firstLoginUid)
{
    TreeWalk walk(parentFd, name);
    dev_t device = 0;
    while (auto step = walk.next()) {
        if (step->kind == TreeWalk::Step::Kind::Aborted || step->error != 0)
            return true;
        if (step->kind == TreeWalk::Step::Kind::Leave)
            continue;
        if (step->depth == 0)
            device = step->st.st_dev;
        else if (step->st.st_dev != device)
            continue;
        if (belongsToOtherLoginUser(step->st.st_uid, requester, firstLoginUid))
            return true;
        if (S_ISDIR(step->st.st_mode))
            walk.descend();
    }
    return false;
}

// Copies one entry below a folder being copied: a file, a link, a pipe; a folder is made empty (the walk
// fills it). Device nodes and sockets cannot be moved to another file system faithfully.
int copyEntry(int dirFd, const QByteArray& name, const struct stat& st, int targetDirFd, const ConsoleUser& user)
{
    const auto [owner, group] = handedOverOwner(st, user.uid, user.gid);
    struct timespec times[2];
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        return copyRegularFile(dirFd, name, st, targetDirFd, name, user, false);
    case S_IFDIR:
        // Root's and closed until its entries are in; it gets its owner and mode on the way out.
        return ::mkdirat(targetDirFd, name.constData(), 0700) == 0 ? 0 : errno;
    case S_IFLNK: {
        QByteArray link(qsizetype(st.st_size) + 1, Qt::Uninitialized);
        const ssize_t n = ::readlinkat(dirFd, name.constData(), link.data(), size_t(link.size()));
        if (n < 0)
            return errno;
        if (n != st.st_size)
            return ESTALE;
        link.truncate(n);
        if (::symlinkat(link.constData(), targetDirFd, name.constData()) != 0)
            return errno;
        break;
    }
    case S_IFIFO:
        if (::mknodat(targetDirFd, name.constData(), S_IFIFO | 0600, 0) != 0)
            return errno;
        if (::fchmodat(targetDirFd, name.constData(), st.st_mode & 01777, 0) != 0)
            return errno;
        break;
    default:
        return EXDEV;
    }
    if (::fchownat(targetDirFd, name.constData(), owner, group, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::utimensat(targetDirFd, name.constData(), timesOf(st, times), AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    return 0;
}

bool sameTime(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Compares the folder `name` with its copy: every entry there now has its like in the copy (type, size,
// modification time, link target), and no folder changed since it was copied.
int compareWithCopy(int parentFd, const QByteArray& name, int copyParentFd, const QByteArray& copyName)
{
    TreeWalk walk(parentFd, name);
    FolderCursor copy(copyParentFd);
    while (auto step = walk.next()) {
        if (step->kind == TreeWalk::Step::Kind::Aborted || step->error != 0)
            return step->error;
        if (step->kind == TreeWalk::Step::Kind::Leave) {
            if (auto left = copy.ascend(); !left)
                return left.error();
            continue;
        }
        const QByteArray& copyEntryName = step->depth == 0 ? copyName : step->name;
        struct stat c {};
        if (::fstatat(copy.fd(), copyEntryName.constData(), &c, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? ESTALE : errno;
        const struct stat& s = step->st;
        if ((c.st_mode & S_IFMT) != (s.st_mode & S_IFMT) || !sameTime(c.st_mtim, s.st_mtim))
            return ESTALE;
        if (S_ISREG(s.st_mode) && c.st_size != s.st_size)
            return ESTALE;
        if (S_ISLNK(s.st_mode)) {
            char a[PATH_MAX], b[PATH_MAX];
            const ssize_t na = ::readlinkat(step->dirFd, step->name.constData(), a, sizeof a);
            const ssize_t nb = ::readlinkat(copy.fd(), copyEntryName.constData(), b, sizeof b);
            if (na < 0 || na != nb || std::memcmp(a, b, size_t(na)) != 0)
                return ESTALE;
        }
        if (S_ISDIR(s.st_mode)) {
            if (const int error = copy.descend(copyEntryName, &c); error != 0)
                return error;
            walk.descend();
        }
    }
    return 0;
}

struct CopyFailure {
    int error = 0;
    bool copyKept = false;  // the copy is whole and stays: the original could not be removed completely
};

// Moves a folder to another file system as a move between volumes does: copied through descriptors (no
// link followed, nothing on another device inside it, no set-id bit), compared with the original, synced,
// and only then the original removed. The copy stays root's and closed until that is done, then goes to
// the user like the hand-over. Any failure before the removal removes the copy and keeps the original.
std::expected<ItemIdentity, CopyFailure> copyFolderAcross(int parentFd, const QByteArray& name,
                                                          const ItemIdentity& identity, int targetDirFd,
                                                          const QByteArray& target, const ConsoleUser& user)
{
    struct stat top {};
    if (::fstatat(parentFd, name.constData(), &top, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(CopyFailure{errno});
    if (std::int64_t(top.st_dev) != identity.device || std::uint64_t(top.st_ino) != identity.inode)
        return std::unexpected(CopyFailure{ESTALE});
    if (!S_ISDIR(top.st_mode))
        return std::unexpected(CopyFailure{EXDEV});
    if (::mkdirat(targetDirFd, target.constData(), 0700) != 0)
        return std::unexpected(CopyFailure{errno});  // EEXIST: the name was taken meanwhile

    struct stat copyTop {};
    const auto removeCopy = [&](int error) -> std::expected<ItemIdentity, CopyFailure> {
        removeTree(targetDirFd, target, copyTop.st_dev);
        // Nothing below a fresh folder of ours can clash; only the top's name may be taken.
        return std::unexpected(CopyFailure{error == EEXIST ? EIO : error});
    };
    if (::fstatat(targetDirFd, target.constData(), &copyTop, AT_SYMLINK_NOFOLLOW) != 0)
        return removeCopy(errno);

    UniqueFd copyTopFd;
    {
        TreeWalk walk(parentFd, name);
        FolderCursor copy(targetDirFd);
        int error = 0;
        while (error == 0) {
            auto step = walk.next();
            if (!step)
                break;
            if (step->kind == TreeWalk::Step::Kind::Aborted) {
                error = step->error;
            } else if (step->kind == TreeWalk::Step::Kind::Leave) {
                auto left = copy.ascend();
                struct timespec times[2];
                if (step->error != 0)
                    error = step->error;
                else if (!left)
                    error = left.error();
                else if (::futimens(left->get(), timesOf(step->st, times)) != 0)
                    error = errno;
                else if (step->depth == 0)
                    copyTopFd = std::move(*left);
                else if (::fchown(left->get(), user.uid, user.gid) != 0 || ::fchmod(left->get(), step->st.st_mode & 01777) != 0)
                    error = errno;
            } else if (step->error != 0) {
                error = step->error;
            } else if (step->depth == 0) {
                if (step->st.st_dev != top.st_dev || step->st.st_ino != top.st_ino)
                    error = ESTALE;
                else if ((error = copy.descend(target, &copyTop)) == 0)
                    walk.descend();
            } else if (step->st.st_dev != top.st_dev) {
                error = EXDEV;  // a mount inside the folder: not ours to carry over
            } else if ((error = copyEntry(step->dirFd, step->name, step->st, copy.fd(), user)) == 0 &&
                       S_ISDIR(step->st.st_mode)) {
                if ((error = copy.descend(step->name)) == 0)
                    walk.descend();
            }
        }
        if (error != 0)
            return removeCopy(error);
    }
    if (!copyTopFd)
        return removeCopy(EIO);
    if (::syncfs(copyTopFd.get()) != 0)
        return removeCopy(errno);
    if (const int error = compareWithCopy(parentFd, name, targetDirFd, target); error != 0)
        return removeCopy(error);

    const int removed = removeTree(parentFd, name, top.st_dev);
    // The copy is whole either way; once any of the original is gone it is the only full one and stays.
    if (::fchown(copyTopFd.get(), user.uid, user.gid) != 0 || ::fchmod(copyTopFd.get(), top.st_mode & 01777) != 0) {
        if (removed == 0)
            return std::unexpected(CopyFailure{errno, true});
    }
    if (removed != 0)
        return std::unexpected(CopyFailure{removed, true});
    return ItemIdentity{std::int64_t(copyTop.st_dev), std::uint64_t(copyTop.st_ino)};
}

std::optional<QString> resolvedPath(const QString& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(nativePath(path).constData(), buffer))
        return std::nullopt;
    return QFile::decodeName(buffer);
}

}  // namespace

bool isExpectedTrashDirectory(const QString& trashDir, const QString& home)
{
    if (!home.startsWith(u'/') || !trashDir.startsWith(u'/'))
        return false;
    if (QDir::cleanPath(home) != home || QDir::cleanPath(trashDir) != trashDir)
        return false;
    return trashDir == expectedTrashFolder(home);
}

std::expected<TrashFolder, QString> prepareTrashDirectory(const QString& trashDir, const QString& home, uid_t uid,
                                                          gid_t gid)
{
    if (!isExpectedTrashDirectory(trashDir, home))
        return std::unexpected(invalidTrashDir());
    // A folder root has just made is root's until it is handed over; another request must not look at it
    // in between and take it for someone else's.
    static std::mutex creating;
    std::lock_guard lock(creating);
    auto homeFd = openDirectoryNoFollow(home);
    if (!homeFd)
        return std::unexpected(homeFd.error() == ELOOP || homeFd.error() == ENOTDIR ? invalidTrashDir()
                                                                                      : errnoDescription(homeFd.error()));
    struct stat st {};
    if (::fstat(homeFd->get(), &st) != 0 || st.st_uid != uid)
        return std::unexpected(invalidTrashDir());

    UniqueFd parent = std::move(*homeFd);
    for (const QString& component : chainBelowHome()) {
        auto next = openOrCreateUserFolder(parent.get(), component, uid, gid, false);
        if (!next)
            return std::unexpected(next.error());
        parent = std::move(*next);
    }
    // The Trash itself, with its two folders, is the one thing root may create here.
    auto trashFolder = openOrCreateUserFolder(parent.get(), QStringLiteral("Trash"), uid, gid);
    if (!trashFolder)
        return std::unexpected(trashFolder.error());
    parent = std::move(*trashFolder);
    auto files = openOrCreateUserFolder(parent.get(), QStringLiteral("files"), uid, gid);
    if (!files)
        return std::unexpected(files.error());
    auto info = openOrCreateUserFolder(parent.get(), QStringLiteral("info"), uid, gid);
    if (!info)
        return std::unexpected(info.error());
    return TrashFolder{std::move(*files), std::move(*info), trashDir};
}

QByteArray trashInfoRecord(const QString& originalPath, const QDateTime& when)
{
    return Trash::infoRecord(originalPath, when);
}

std::expected<MovedItem, int> moveIntoTrash(int parentFd, const QString& name, const ItemIdentity& identity,
                                            const QString& originalPath, const TrashFolder& trash,
                                            const ConsoleUser& user, const QDateTime& when)
{
    const QByteArray source = nativePath(name);
    std::optional<MovedItem> landed;
    const auto ownRecord = [&](int recordFd) { return ::fchown(recordFd, user.uid, user.gid) == 0 ? 0 : errno; };
    const auto place = [&](const QString& candidate) -> Trash::Placement {
        const QByteArray target = nativePath(candidate);
        if (::renameat2(parentFd, source.constData(), trash.files.get(), target.constData(), RENAME_NOREPLACE) == 0) {
            landed = MovedItem{candidate, identity, false};
            return {};
        }
        const int error = errno;
        if (error != EXDEV)
            return {error, false};
        struct stat st {};
        const bool folder =
            ::fstatat(parentFd, source.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        if (folder) {
            auto copied = copyFolderAcross(parentFd, source, identity, trash.files.get(), target, user);
            if (copied) {
                landed = MovedItem{candidate, *copied, true};
                return {};
            }
            // A whole copy whose original could not be removed completely stays with its record.
            return {copied.error().error, copied.error().copyKept};
        }
        auto copied = copyFileAcross(parentFd, source, identity, trash.files.get(), target, user);
        if (!copied)
            return {copied.error(), false};
        landed = MovedItem{candidate, *copied, true};
        return {};
    };
    const auto placed = Trash::placeUnderFreeName(trash.files.get(), trash.info.get(), name,
                                                  trashInfoRecord(originalPath, when), ownRecord, place);
    if (!placed)
        return std::unexpected(placed.error());
    return *landed;
}

std::map<QString, int> restoreOwnership(const TrashFolder& trash, const QString& name, const ItemIdentity& identity,
                                        uid_t uid, gid_t gid, const Logger& log)
{
    std::map<QString, int> failures;
    const QString destination = trash.filesPath + u'/' + name;
    const QByteArray native = nativePath(name);
    struct stat st {};
    if (::fstatat(trash.files.get(), native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        failures[destination] = errno;
    } else if (std::int64_t(st.st_dev) != identity.device || std::uint64_t(st.st_ino) != identity.inode) {
        // Something else lies under that name now (the Trash is the user's to change); leave it alone.
        failures[destination] = ESTALE;
    } else {
        handOver(trash.files.get(), native, destination, st.st_dev, uid, gid, failures);
    }

    if (auto own = failures.find(destination); own != failures.end())
        log.error("改属主失败: %{public}s errno=%d", {destination, own->second});
    const qint64 others = qint64(failures.size()) - (failures.count(destination) ? 1 : 0);
    if (others > 0)
        log.error("部分条目改属主失败: %{public}s 失败数=%ld", {destination, others});
    return failures;
}

QMap<QString, QString> trashItems(const QStringList& items, const QString& trashDir, const HelperContext& context)
{
    QMap<QString, QString> failures;
    const Logger& log = context.log;

    const auto user = context.consoleUser ? context.consoleUser() : std::nullopt;
    if (!user || user->uid == 0 || user->home.isEmpty()) {
        log.error("无有效控制台用户，拒绝 system 清理");
        for (const QString& payload : items)
            failures.insert(payload, QLatin1String(HelperProtocol::kNoConsoleUser));
        return failures;
    }

    auto trash = prepareTrashDirectory(trashDir, user->home, user->uid, user->gid);
    if (!trash) {
        log.error("废纸篓校验或创建失败: %{public}s", {trash.error()});
        for (const QString& payload : items)
            failures.insert(payload, trash.error());
        return failures;
    }

    const uid_t firstLoginUid = UserAccounts::firstLoginUid(context.loginDefsPath);
    for (const QString& payload : items) {
        const auto fields = parseTrashPayload(payload);
        if (!fields) {
            log.error("拒绝无身份载荷");
            failures.insert(payload, QLatin1String(HelperProtocol::kInvalidPayload));
            continue;
        }
        const QString& path = fields->path;
        if (!context.isPathAllowed(path)) {
            log.error("拒绝白名单外路径: %{public}s", {path});
            failures.insert(path, QLatin1String(HelperProtocol::kPathNotAllowed));
            continue;
        }
        const QString resolved = resolvedPath(path).value_or(path);
        if (!context.isPathAllowed(resolved)) {
            log.error("拒绝链接逃逸路径: %{public}s → %{public}s", {path, resolved});
            failures.insert(path, QLatin1String(HelperProtocol::kSymlinkEscapesAllowlist));
            continue;
        }

        auto refuseChanged = [&] {
            log.error("拒绝身份已变化路径: %{public}s", {path});
            failures.insert(path, QLatin1String(HelperProtocol::kFileChanged));
        };
        const auto sameItem = [&](const struct stat& st) {
            return !S_ISLNK(st.st_mode) && std::int64_t(st.st_dev) == fields->device &&
                   std::uint64_t(st.st_ino) == fields->inode;
        };
        struct stat st {};
        if (::lstat(nativePath(path).constData(), &st) != 0 || !sameItem(st)) {
            refuseChanged();
            continue;
        }

        // From here on the item is reached through its parent folder's descriptor, opened along the
        // resolved parent path without following links, and its identity is checked there once more.
        const qsizetype slash = path.lastIndexOf(u'/');
        const QString name = path.mid(slash + 1);
        const auto parentPath = resolvedPath(slash == 0 ? QStringLiteral("/") : path.left(slash));
        if (!parentPath || !context.isPathAllowed(QDir::cleanPath(*parentPath + u'/' + name))) {
            refuseChanged();
            continue;
        }
        auto parent = openDirectoryNoFollow(*parentPath);
        struct stat again {};
        if (!parent || ::fstatat(parent->get(), nativePath(name).constData(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameItem(again)) {
            refuseChanged();
            continue;
        }
        if (belongsToOtherLoginUser(again.st_uid, user->uid, firstLoginUid) ||
            (S_ISDIR(again.st_mode) &&
             holdsOtherLoginUsersEntry(parent->get(), nativePath(name), user->uid, firstLoginUid))) {
            log.error("拒绝白名单外路径: %{public}s", {path});
            failures.insert(path, QLatin1String(HelperProtocol::kPathNotAllowed));
            continue;
        }

        const ItemIdentity identity{fields->device, fields->inode};
        const auto moved = moveIntoTrash(parent->get(), name, identity, path, *trash, *user, context.now());
        if (!moved) {
            const QString description = errnoDescription(moved.error());
            log.error("入篓失败，原对象保留: %{public}s（%{public}s）", {path, description});
            failures.insert(path, description);
            continue;
        }
        // A copy from another file system was handed over as it was made.
        if (!moved->handedOver)
            restoreOwnership(*trash, moved->name, moved->identity, user->uid, user->gid, log);
        log.notice("已入废纸篓: %{public}s", {path});
    }
    return failures;
}

}  // namespace tarnwick::helper
