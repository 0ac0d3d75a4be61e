#include "helper/TrashRequest.h"

#include "helper/allowlist/HelperProtocol.h"
#include "helper/allowlist/TrashPayload.h"
#include "platform/Trash.h"
#include "platform/TrashPlacement.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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

// What a walk that lost an entry or a folder on its way means: the folder changed under it.
int changedOr(int error)
{
    return error == ENOENT || error == ESTALE || error == ENOTDIR || error == ELOOP ? kCauseFolderChanged : error;
}

// Hands the entry `name` in `parentFd` (already checked to be the moved item) to the user; for a folder,
// its entries first and the folder after them, never entering another mount.
void handOver(int parentFd, const QByteArray& name, const QString& displayPath, const MovePolicy& policy,
              HandOver& result)
{
    const uid_t uid = policy.user.uid;
    const gid_t gid = policy.user.gid;
    auto& failures = result.failures;
    TreeWalk walk(parentFd, name, displayPath);
    dev_t device = 0;
    std::uint64_t mount = 0;
    while (auto step = walk.next()) {
        if (step->kind == TreeWalk::Step::Kind::Aborted) {
            failures[displayPath] = step->error;
            continue;
        }
        if (step->kind == TreeWalk::Step::Kind::Leave) {
            if (step->error != 0)
                failures[walk.pathOf(*step)] = step->error;
            // The folder's owner is read on the descriptor the change goes through.
            struct stat st {};
            if (step->folderFd < 0 || ::fstat(step->folderFd, &st) != 0)
                continue;
            if (!policy.mayTake(st.st_uid))
                result.keptForOthers << walk.pathOf(*step);
            else if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(step->folderFd, uid, gid) != 0)
                failures[walk.pathOf(*step)] = errno;
            continue;
        }
        if (step->error != 0) {
            failures[walk.pathOf(*step)] = step->error;
            continue;
        }
        if (step->depth == 0) {
            device = step->st.st_dev;
            mount = step->mountId;
        } else if (step->st.st_dev != device || step->mountId != mount) {
            continue;  // a mount inside: nothing there is ours to hand over
        }
        if (S_ISDIR(step->st.st_mode)) {
            // Another account's folder put in meanwhile: neither it nor anything below it changes hands.
            if (!policy.mayTake(step->st.st_uid))
                result.keptForOthers << walk.pathOf(*step);
            else
                walk.descend();
            continue;
        }
        // The descriptor pins the inode that was looked at, so a swapped name cannot redirect the change, and
        // the owner read on it is the owner at the change: a file renamed into the folder after it was
        // checked, a moment ago, is seen for whose it is.
        UniqueFd pinned(::openat(step->dirFd, step->name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!pinned || ::fstat(pinned.get(), &st) != 0) {
            failures[walk.pathOf(*step)] = errno;
            continue;
        }
        if (st.st_dev != step->st.st_dev || st.st_ino != step->st.st_ino) {
            failures[walk.pathOf(*step)] = ESTALE;
            continue;
        }
        if (!policy.mayTake(st.st_uid)) {
            result.keptForOthers << walk.pathOf(*step);
            continue;
        }
        const auto [owner, group] = handedOverOwner(st, uid, gid);
        if (owner != uid || group != gid) {
            if (st.st_uid != uid || st.st_gid != gid)
                failures[walk.pathOf(*step)] = EMLINK;
            continue;
        }
        if (st.st_uid == uid && st.st_gid == gid)
            continue;
        if (::fchownat(pinned.get(), "", uid, gid, AT_EMPTY_PATH) != 0)
            failures[walk.pathOf(*step)] = errno;
    }
}

const struct timespec* timesOf(const struct stat& st, struct timespec (&times)[2])
{
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
    return times;
}

// Room kept free beyond the data itself, for the folders, records and extent blocks a copy also needs.
constexpr qint64 kSpaceMargin = 1 << 20;

// The space an ordinary user may still fill on the file system of `fd`. The blocks the file system keeps
// for root are never the copy's: filling them leaves the system without room to recover.
qint64 userSpace(int fd)
{
    struct statvfs v {};
    if (::fstatvfs(fd, &v) != 0)
        return -1;
    return qint64(v.f_bavail) * qint64(v.f_frsize);
}

// What a copy to another file system is asked to carry: the space its data takes, each inode once.
struct Survey {
    int cause = 0;
    qint64 bytes = 0;
    qint64 entries = 0;
};

// Fails with ENOSPC unless the user's share of the target has room for `bytes` and `entries` more.
int checkRoom(int targetDirFd, qint64 bytes, qint64 entries)
{
    struct statvfs v {};
    if (::fstatvfs(targetDirFd, &v) != 0)
        return errno;
    if (qint64(v.f_bavail) * qint64(v.f_frsize) < bytes + kSpaceMargin)
        return ENOSPC;
    if (v.f_files != 0 && qint64(v.f_favail) < entries)
        return ENOSPC;
    return 0;
}

// One copy to another file system: whose entries it may carry, and the first copies of files with more
// names in the folder, so that their other names become links to the copy as well.
struct CopyJob {
    const MovePolicy& policy;
    std::map<std::pair<dev_t, ino_t>, UniqueFd> linked;
};

// Writes `length` bytes of `in` from `offset` to the same place of `out`, checking the user's share of the
// target before each piece: the space may go to others while the copy runs.
int copyRange(int in, int out, off_t offset, off_t length)
{
    char buffer[1 << 16];
    while (length > 0) {
        const size_t want = size_t(std::min<off_t>(length, off_t(sizeof buffer)));
        if (userSpace(out) < qint64(want) + kSpaceMargin)
            return ENOSPC;
        const ssize_t n = ::pread(in, buffer, want, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return ESTALE;  // shorter than it was: written to while read
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::pwrite(out, buffer + done, size_t(n - done), offset + done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : EIO;
            done += w;
        }
        offset += n;
        length -= n;
    }
    return 0;
}

// Copies the data of `in` to `out` and nothing of its holes: a sparse file stays sparse, so its copy takes
// the space the original takes, not its length.
int copyData(int in, int out, off_t size)
{
    off_t offset = 0;
    while (offset < size) {
        off_t data = ::lseek(in, offset, SEEK_DATA);
        off_t hole = size;
        if (data < 0 && errno == ENXIO)
            break;  // only a hole is left
        if (data < 0 && errno != EINVAL)
            return errno;
        if (data < 0) {
            data = offset;  // a file system that cannot tell: everything is data
        } else if ((hole = ::lseek(in, data, SEEK_HOLE)) < 0) {
            return errno;
        }
        hole = std::min(hole, size);
        if (data >= hole)
            break;
        if (const int error = copyRange(in, out, data, hole - data); error != 0)
            return error;
        offset = hole;
    }
    return ::ftruncate(out, size) == 0 ? 0 : errno;
}

// Copies the regular file `name` of `dirFd`, which must still be the inode `listed` describes, to `target`
// in `targetDirFd`: its data and holes, its mode without set-id bits, its times, and the owner the hand-over
// would give it. Its owner is read on the open descriptor, at the copy: another login account's file is not
// copied. The source must not change while it is read. A failure removes the partial copy.
int copyRegularFile(int dirFd, const QByteArray& name, const struct stat& listed, int targetDirFd,
                    const QByteArray& target, const CopyJob& job, bool sync)
{
    UniqueFd in(::openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in)
        return errno == ELOOP ? ESTALE : errno;
    if (::fstat(in.get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode) || st.st_dev != listed.st_dev || st.st_ino != listed.st_ino)
        return ESTALE;
    if (!job.policy.mayTake(st.st_uid))
        return kCauseOtherUsersEntry;
    UniqueFd out(::openat(targetDirFd, target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return errno;
    const auto fail = [&](int error) {
        ::unlinkat(targetDirFd, target.constData(), 0);
        return error;
    };
    if (const int error = copyData(in.get(), out.get(), st.st_size); error != 0)
        return fail(error);
    // Written to while it was read: the copy may not be what the file is.
    struct stat after {};
    if (::fstat(in.get(), &after) != 0)
        return fail(errno);
    if (after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
        return fail(ESTALE);
    struct timespec times[2];
    const auto [owner, group] = handedOverOwner(st, job.policy.user.uid, job.policy.user.gid);
    // Root's copy never carries set-id bits, not even until the owner changes.
    if (::fchown(out.get(), owner, group) != 0 || ::fchmod(out.get(), st.st_mode & 01777) != 0 ||
        ::futimens(out.get(), timesOf(st, times)) != 0 || (sync && ::fsync(out.get()) != 0))
        return fail(errno);
    return 0;
}

// Copies a regular file to another file system and removes the original: what a move between volumes
// does. The name must still hold the pinned inode when it goes.
std::expected<ItemIdentity, int> copyFileAcross(int parentFd, const QByteArray& name, const struct stat& pinned,
                                                int targetDirFd, const QByteArray& target, const CopyJob& job)
{
    struct stat st {};
    if (::fstatat(parentFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno == ENOENT ? kCauseFileChanged : errno);
    if (st.st_dev != pinned.st_dev || st.st_ino != pinned.st_ino)
        return std::unexpected(kCauseFileChanged);
    if (const int error = checkRoom(targetDirFd, qint64(st.st_blocks) * 512, 1); error != 0)
        return std::unexpected(error);
    if (const int error = copyRegularFile(parentFd, name, st, targetDirFd, target, job, true); error != 0)
        return std::unexpected(error == ESTALE ? kCauseFileChanged : error);
    struct stat again {};
    const auto removeCopy = [&](int error) -> std::expected<ItemIdentity, int> {
        ::unlinkat(targetDirFd, target.constData(), 0);
        return std::unexpected(error);
    };
    const auto copied = fileIdentityAt(targetDirFd, target.constData());
    if (!copied)
        return removeCopy(copied.error());
    if (::fstatat(parentFd, name.constData(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino)
        return removeCopy(kCauseFileChanged);
    if (::unlinkat(parentFd, name.constData(), 0) != 0)
        return removeCopy(errno);
    return *copied;
}

// Looks at everything below a folder before it moves: whose entries they are, whether a mount lies inside,
// and the space its data takes (a file with several names in it once). The first thing that stops the move
// is its cause; a walk that cannot be finished counts too: what it could not see may be anyone's.
Survey surveyFolder(int parentFd, const QByteArray& name, const MovePolicy& policy)
{
    Survey survey;
    std::set<std::pair<dev_t, ino_t>> counted;
    TreeWalk walk(parentFd, name);
    dev_t device = 0;
    std::uint64_t mount = 0;
    while (auto step = walk.next()) {
        if (step->kind == TreeWalk::Step::Kind::Aborted || step->error != 0) {
            survey.cause = changedOr(step->error);
            return survey;
        }
        if (step->kind == TreeWalk::Step::Kind::Leave)
            continue;
        if (step->depth == 0) {
            device = step->st.st_dev;
            mount = step->mountId;
        } else if (step->st.st_dev != device || step->mountId != mount) {
            survey.cause = kCauseMountInside;
            return survey;
        }
        // Another login account's entry anywhere below would go to the requester with the rest.
        if (!policy.mayTake(step->st.st_uid)) {
            survey.cause = kCauseOtherUsersEntry;
            return survey;
        }
        ++survey.entries;
        if (S_ISDIR(step->st.st_mode) || step->st.st_nlink < 2 || counted.insert({step->st.st_dev, step->st.st_ino}).second)
            survey.bytes += qint64(step->st.st_blocks) * 512;
        if (S_ISDIR(step->st.st_mode))
            walk.descend();
    }
    return survey;
}

// Copies one entry below a folder being copied: a file (another name of a file already copied becomes a
// link to its copy), a link, a pipe; a folder is made empty (the walk fills it). Device nodes and sockets
// cannot be moved to another file system faithfully, nor should root make them for a user.
int copyEntry(int dirFd, const QByteArray& name, const struct stat& st, int targetDirFd, CopyJob& job)
{
    const auto [owner, group] = handedOverOwner(st, job.policy.user.uid, job.policy.user.gid);
    struct timespec times[2];
    switch (st.st_mode & S_IFMT) {
    case S_IFREG: {
        const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
        if (st.st_nlink > 1) {
            if (const auto first = job.linked.find(key); first != job.linked.end())
                return ::linkat(first->second.get(), "", targetDirFd, name.constData(), AT_EMPTY_PATH) == 0 ? 0 : errno;
        }
        if (const int error = copyRegularFile(dirFd, name, st, targetDirFd, name, job, false); error != 0)
            return error;
        if (st.st_nlink > 1) {
            UniqueFd copy(::openat(targetDirFd, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!copy)
                return errno;
            job.linked.emplace(key, std::move(copy));
        }
        return 0;
    }
    case S_IFDIR:
        // Root's and closed until its entries are in; it gets its owner and mode on the way out.
        return ::mkdirat(targetDirFd, name.constData(), 0700) == 0 ? 0 : errno;
    case S_IFLNK: {
        // Read through a descriptor of the link that was listed, whose owner is the one checked.
        UniqueFd pinned(::openat(dirFd, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat now {};
        if (!pinned || ::fstat(pinned.get(), &now) != 0)
            return errno;
        if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
            return ESTALE;
        if (!job.policy.mayTake(now.st_uid))
            return kCauseOtherUsersEntry;
        QByteArray link(qsizetype(st.st_size) + 1, Qt::Uninitialized);
        const ssize_t n = ::readlinkat(pinned.get(), "", link.data(), size_t(link.size()));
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
    case S_IFSOCK:
        return kCauseSocketInside;
    case S_IFCHR:
    case S_IFBLK:
        return kCauseDeviceInside;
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
// link followed, nothing on another mount inside it, no set-id bit, holes and hard links within it kept,
// never more than the user's share of the target's space), compared with the original, synced, and only
// then the original removed. The copy stays root's and closed until that is done, then goes to the user
// like the hand-over. Any failure before the removal removes the copy and keeps the original.
std::expected<ItemIdentity, CopyFailure> copyFolderAcross(int parentFd, const QByteArray& name,
                                                          const struct stat& pinned, std::uint64_t pinnedMount,
                                                          const Survey& survey, int targetDirFd,
                                                          const QByteArray& target, CopyJob& job)
{
    const ConsoleUser& user = job.policy.user;
    struct stat top {};
    if (::fstatat(parentFd, name.constData(), &top, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(CopyFailure{errno == ENOENT ? kCauseFileChanged : errno});
    if (top.st_dev != pinned.st_dev || top.st_ino != pinned.st_ino || !S_ISDIR(top.st_mode))
        return std::unexpected(CopyFailure{kCauseFileChanged});
    if (const int error = checkRoom(targetDirFd, survey.bytes, survey.entries); error != 0)
        return std::unexpected(CopyFailure{error});
    if (::mkdirat(targetDirFd, target.constData(), 0700) != 0)
        return std::unexpected(CopyFailure{errno});  // EEXIST: the name was taken meanwhile

    struct stat copyTop {};
    const auto removeCopy = [&](int error) -> std::expected<ItemIdentity, CopyFailure> {
        job.linked.clear();
        removeTree(targetDirFd, target, copyTop.st_dev);
        // Nothing below a fresh folder of ours can clash; only the top's name may be taken.
        return std::unexpected(CopyFailure{error == EEXIST ? EIO : error == ESTALE ? kCauseFolderChanged : error});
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
                error = changedOr(step->error);
            } else if (step->kind == TreeWalk::Step::Kind::Leave) {
                auto left = copy.ascend();
                struct timespec times[2];
                if (step->error != 0)
                    error = changedOr(step->error);
                else if (!left)
                    error = left.error();
                else if (::futimens(left->get(), timesOf(step->st, times)) != 0)
                    error = errno;
                else if (step->depth == 0)
                    copyTopFd = std::move(*left);
                else if (::fchown(left->get(), user.uid, user.gid) != 0 || ::fchmod(left->get(), step->st.st_mode & 01777) != 0)
                    error = errno;
            } else if (step->error != 0) {
                error = changedOr(step->error);
            } else if (step->depth == 0) {
                if (step->st.st_dev != top.st_dev || step->st.st_ino != top.st_ino)
                    error = kCauseFolderChanged;
                else if ((error = copy.descend(target, &copyTop)) == 0)
                    walk.descend();
            } else if (step->st.st_dev != top.st_dev || step->mountId != pinnedMount) {
                error = kCauseMountInside;  // not ours to carry over, nor to remove afterwards
            } else if (!job.policy.mayTake(step->st.st_uid)) {
                // Put in since the folder was checked, perhaps a moment ago: another account's entry is
                // not copied, whatever it is.
                error = kCauseOtherUsersEntry;
            } else if ((error = copyEntry(step->dirFd, step->name, step->st, copy.fd(), job)) == 0 &&
                       S_ISDIR(step->st.st_mode)) {
                if ((error = copy.descend(step->name)) == 0)
                    walk.descend();
            }
        }
        if (error != 0)
            return removeCopy(error);
    }
    job.linked.clear();
    if (!copyTopFd)
        return removeCopy(EIO);
    if (::syncfs(copyTopFd.get()) != 0)
        return removeCopy(errno);
    if (const int error = compareWithCopy(parentFd, name, targetDirFd, target); error != 0)
        return removeCopy(changedOr(error));

    const int removed = removeTree(parentFd, name, top.st_dev);
    // The copy is whole either way; once any of the original is gone it is the only full one and stays.
    if (::fchown(copyTopFd.get(), user.uid, user.gid) != 0 || ::fchmod(copyTopFd.get(), top.st_mode & 01777) != 0) {
        if (removed == 0)
            return std::unexpected(CopyFailure{errno, true});
    }
    if (removed != 0)
        return std::unexpected(CopyFailure{removed, true});
    const auto copied = fileIdentityOf(copyTopFd.get());
    if (!copied)
        return std::unexpected(CopyFailure{copied.error(), true});
    return *copied;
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

QString failureText(int error)
{
    switch (error) {
    case kCauseFileChanged:
        return QLatin1String(HelperProtocol::kFileChanged);
    case kCauseFolderChanged:
        return QLatin1String(HelperProtocol::kFolderChangedWhileChecked);
    case kCauseSocketInside:
        return QLatin1String(HelperProtocol::kSocketInFolder);
    case kCauseDeviceInside:
        return QLatin1String(HelperProtocol::kDeviceInFolder);
    case kCauseMountInside:
        return QLatin1String(HelperProtocol::kMountPointInItem);
    case kCauseOtherUsersEntry:
        return QLatin1String(HelperProtocol::kPathNotAllowed);
    default:
        return errnoDescription(error);
    }
}

std::expected<MovedItem, int> moveIntoTrash(int parentFd, const QString& name, const ItemIdentity& identity,
                                            const QString& originalPath, const TrashFolder& trash,
                                            const MovePolicy& policy, const QDateTime& when)
{
    const ConsoleUser& user = policy.user;
    const QByteArray source = nativePath(name);
    // Every decision below is taken on this descriptor. It holds the inode the checks look at, so neither a
    // name swapped meanwhile nor an inode number given to a file written anew can stand in for the item.
    UniqueFd pinned(::openat(parentFd, source.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned)
        return std::unexpected(errno == ENOENT ? int(kCauseFileChanged) : errno);
    struct stat st {}, parentSt {};
    std::uint64_t mount = 0, parentMount = 0;
    const auto now = fileIdentityOf(pinned.get());
    if (!now)
        return std::unexpected(now.error());
    if (const int error = lstatWithMount(pinned.get(), "", st, mount); error != 0)
        return std::unexpected(error);
    if (S_ISLNK(st.st_mode) || !sameFile(identity, *now))
        return std::unexpected(kCauseFileChanged);
    if (const int error = lstatWithMount(parentFd, "", parentSt, parentMount); error != 0)
        return std::unexpected(error);
    if (mount != parentMount)
        return std::unexpected(kCauseMountInside);
    if (!policy.mayTake(st.st_uid))
        return std::unexpected(kCauseOtherUsersEntry);
    Survey survey{0, qint64(st.st_blocks) * 512, 1};
    if (S_ISDIR(st.st_mode)) {
        survey = surveyFolder(parentFd, source, policy);
        if (survey.cause != 0)
            return std::unexpected(survey.cause);
    }

    std::optional<MovedItem> landed;
    const auto ownRecord = [&](int recordFd) { return ::fchown(recordFd, user.uid, user.gid) == 0 ? 0 : errno; };
    const auto place = [&](const QString& candidate) -> Trash::Placement {
        const QByteArray target = nativePath(candidate);
        if (::renameat2(parentFd, source.constData(), trash.files.get(), target.constData(), RENAME_NOREPLACE) == 0) {
            // The name may have been given to another file between the checks and the move; what moved
            // must be the pinned inode, or it goes back where it was.
            struct stat moved {};
            if (::fstatat(trash.files.get(), target.constData(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
                moved.st_dev != st.st_dev || moved.st_ino != st.st_ino) {
                const bool back = ::renameat2(trash.files.get(), target.constData(), parentFd, source.constData(),
                                              RENAME_NOREPLACE) == 0;
                return {kCauseFileChanged, !back};
            }
            const auto after = fileIdentityOf(pinned.get());  // a move changes the change time
            if (!after)
                return {after.error(), true};
            landed = MovedItem{candidate, *after, false, std::move(pinned), survey.bytes};
            return {};
        }
        const int error = errno;
        if (error != EXDEV)
            return {error, false};
        CopyJob job{policy, {}};
        if (S_ISDIR(st.st_mode)) {
            auto copied = copyFolderAcross(parentFd, source, st, mount, survey, trash.files.get(), target, job);
            if (copied) {
                landed = MovedItem{candidate, *copied, true, UniqueFd(), survey.bytes};
                return {};
            }
            // A whole copy whose original could not be removed completely stays with its record.
            return {copied.error().error, copied.error().copyKept};
        }
        auto copied = copyFileAcross(parentFd, source, st, trash.files.get(), target, job);
        if (!copied)
            return {copied.error(), false};
        landed = MovedItem{candidate, *copied, true, UniqueFd(), survey.bytes};
        return {};
    };
    const auto placed = Trash::placeUnderFreeName(trash.files.get(), trash.info.get(), name,
                                                  trashInfoRecord(originalPath, when), ownRecord, place);
    if (!placed)
        return std::unexpected(placed.error());
    return std::move(*landed);
}

HandOver restoreOwnership(const TrashFolder& trash, const QString& name, const ItemIdentity& identity,
                          const MovePolicy& policy, const Logger& log)
{
    HandOver result;
    const QString destination = trash.filesPath + u'/' + name;
    const QByteArray native = nativePath(name);
    const auto now = fileIdentityAt(trash.files.get(), native.constData());
    if (!now) {
        result.failures[destination] = now.error();
    } else if (!sameFile(identity, *now)) {
        // Something else lies under that name now (the Trash is the user's to change); leave it alone.
        result.failures[destination] = ESTALE;
    } else {
        handOver(trash.files.get(), native, destination, policy, result);
    }

    const auto& failures = result.failures;
    if (auto own = failures.find(destination); own != failures.end())
        log.error("改属主失败: %{public}s errno=%d", {destination, own->second});
    const qint64 others = qint64(failures.size()) - (failures.count(destination) ? 1 : 0);
    if (others > 0)
        log.error("部分条目改属主失败: %{public}s 失败数=%ld", {destination, others});
    for (const QString& kept : result.keptForOthers)
        log.error("保留其他用户条目的属主: %{public}s", {kept});
    return result;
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

    const MovePolicy policy{*user, UserAccounts::firstLoginUid(context.loginDefsPath)};
    QSet<QString> seen;
    for (const QString& payload : items) {
        const auto fields = parseTrashPayload(payload);
        if (!fields) {
            log.error("拒绝无身份载荷");
            failures.insert(payload, QLatin1String(HelperProtocol::kInvalidPayload));
            continue;
        }
        const QString& path = fields->path;
        // One path is one item: its outcome is that of its first payload, not of a second look at a path
        // that has just been moved away.
        if (seen.contains(path)) {
            log.notice("重复条目，按首次处理: %{public}s", {path});
            continue;
        }
        seen.insert(path);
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
        // The scan's identity: with its stamp, the file it saw and no other under a reused inode number.
        const ItemIdentity expected = fields->identity.value_or(ItemIdentity{fields->device, fields->inode});
        const auto seenNow = fileIdentityOfPath(path);
        if (!seenNow || seenNow->type == S_IFLNK || !sameFile(expected, *seenNow)) {
            refuseChanged();
            continue;
        }

        // From here on the item is reached through its parent folder's descriptor, opened along the
        // resolved parent path without following links, and pinned there for the checks and the move.
        const qsizetype slash = path.lastIndexOf(u'/');
        const QString name = path.mid(slash + 1);
        const auto parentPath = resolvedPath(slash == 0 ? QStringLiteral("/") : path.left(slash));
        if (!parentPath || !context.isPathAllowed(QDir::cleanPath(*parentPath + u'/' + name))) {
            refuseChanged();
            continue;
        }
        auto parent = openDirectoryNoFollow(*parentPath);
        if (!parent) {
            refuseChanged();
            continue;
        }

        const auto moved = moveIntoTrash(parent->get(), name, expected, path, *trash, policy, context.now());
        if (!moved) {
            if (moved.error() == kCauseFileChanged) {
                refuseChanged();
            } else if (moved.error() == kCauseOtherUsersEntry) {
                log.error("拒绝白名单外路径: %{public}s", {path});
                failures.insert(path, QLatin1String(HelperProtocol::kPathNotAllowed));
            } else {
                const QString description = failureText(moved.error());
                log.error("入篓失败，原对象保留: %{public}s（%{public}s）", {path, description});
                failures.insert(path, description);
            }
            continue;
        }
        // A copy from another file system was handed over as it was made.
        if (!moved->handedOver) {
            const HandOver handed = restoreOwnership(*trash, moved->name, moved->identity, policy, log);
            // Another account's entry that came in after the checks stayed that account's; the item is
            // not one the helper could move for the user whole.
            if (!handed.keptForOthers.isEmpty())
                failures.insert(path, QLatin1String(HelperProtocol::kPathNotAllowed));
        }
        log.notice("已入废纸篓: %{public}s（%ld 字节）", {path, moved->bytes});
    }
    return failures;
}

}  // namespace tarnwick::helper
