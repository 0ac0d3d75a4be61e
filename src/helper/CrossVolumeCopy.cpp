#include "helper/CrossVolumeCopy.h"

#include "helper/WritingAsUser.h"

#include "helper/allowlist/HelperProtocol.h"
#include "helper/allowlist/TrashPayload.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/Trash.h"
#include "platform/fs/TrashPlacement.h"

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
#include <optional>
#include <set>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tarnwick::helper {

std::pair<uid_t, gid_t> handedOverOwner(const struct stat& st, uid_t uid, gid_t gid)
{
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1)
        return {st.st_uid, st.st_gid};
    return {uid, gid};
}

int changedOr(int error)
{
    return error == ENOENT || error == ESTALE || error == ENOTDIR || error == ELOOP ? kCauseFolderChanged : error;
}

const struct timespec* timesOf(const struct stat& st, struct timespec (&times)[2])
{
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
    return times;
}

namespace {

// An entry made while writing as the user belongs to the user; it becomes root's and closed to others
// before anything goes into it, and one made where the user can reach it must still be empty then.
int closeToOthers(int fd, mode_t mode)
{
    if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, mode) != 0)
        return errno;
    return 0;
}

// Removes `name` from `dirFd` only while it is still the file `fd` holds: the target folder may be the
// user's, who can put something else under that name.
void unlinkIfSame(int dirFd, const QByteArray& name, int fd)
{
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) == 0 && ::fstatat(dirFd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        ::unlinkat(dirFd, name.constData(), 0);
}

// Removes the copy's top folder, held by `topFd`, and what it holds. The user may have renamed it within
// `targetDirFd` (the user's folder) and put something of their own under its name: the folder is looked
// for there by its identity, and nothing else is removed. Once root's and closed, it cannot be moved out
// of that folder by anyone but root (moving a folder rewrites its "..").
void removeOwnCopy(int targetDirFd, int topFd, const QByteArray& name, const ConsoleUser& user)
{
    struct stat top {};
    if (::fstat(topFd, &top) != 0)
        return;
    if (const auto entries = FolderFd::readEntries(topFd)) {
        for (const FolderFd::RawEntry& entry : *entries)
            removeTree(topFd, entry.name, top.st_dev);
    }
    // The user's from here on: should its name be lost to a rename, what stays is theirs to remove.
    if (::fchown(topFd, user.uid, user.gid) == 0)
        ::fchmod(topFd, 0700);
    const auto isOurs = [&](const QByteArray& candidate) {
        struct stat st {};
        return ::fstatat(targetDirFd, candidate.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               st.st_dev == top.st_dev && st.st_ino == top.st_ino;
    };
    if (isOurs(name)) {
        ::unlinkat(targetDirFd, name.constData(), AT_REMOVEDIR);
        return;
    }
    const auto entries = FolderFd::readEntries(targetDirFd);
    if (!entries)
        return;
    for (const FolderFd::RawEntry& entry : *entries) {
        if ((entry.type == DT_DIR || entry.type == DT_UNKNOWN) && isOurs(entry.name)) {
            ::unlinkat(targetDirFd, entry.name.constData(), AT_REMOVEDIR);
            return;
        }
    }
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
        unlinkIfSame(targetDirFd, target, out.get());
        return error;
    };
    if (const int error = closeToOthers(out.get(), 0600); error != 0)
        return fail(error);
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
    case S_IFSOCK: return kCauseSocketInside;
    case S_IFCHR:
    case S_IFBLK: return kCauseDeviceInside;
    default: return EXDEV;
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

// Compares the folder `name` with its copy, held by `copyTopFd`: every entry there now has its like in the
// copy (type, size, modification time, link target), and no folder changed since it was copied.
int compareWithCopy(int parentFd, const QByteArray& name, int copyTopFd)
{
    TreeWalk walk(parentFd, name);
    FolderCursor copy(copyTopFd);
    while (auto step = walk.next()) {
        if (step->kind == TreeWalk::Step::Kind::Aborted || step->error != 0)
            return step->error;
        if (step->kind == TreeWalk::Step::Kind::Leave) {
            if (step->depth == 0)
                continue;
            if (auto left = copy.ascend(); !left)
                return left.error();
            continue;
        }
        struct stat c {};
        if (step->depth == 0 ? ::fstat(copyTopFd, &c) != 0
                             : ::fstatat(copy.fd(), step->name.constData(), &c, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? ESTALE : errno;
        const struct stat& s = step->st;
        if ((c.st_mode & S_IFMT) != (s.st_mode & S_IFMT) || !sameTime(c.st_mtim, s.st_mtim))
            return ESTALE;
        if (S_ISREG(s.st_mode) && c.st_size != s.st_size)
            return ESTALE;
        if (S_ISLNK(s.st_mode)) {
            char a[PATH_MAX], b[PATH_MAX];
            const ssize_t na = ::readlinkat(step->dirFd, step->name.constData(), a, sizeof a);
            const ssize_t nb = ::readlinkat(copy.fd(), step->name.constData(), b, sizeof b);
            if (na < 0 || na != nb || std::memcmp(a, b, size_t(na)) != 0)
                return ESTALE;
        }
        if (S_ISDIR(s.st_mode)) {
            if (step->depth > 0) {
                if (const int error = copy.descend(step->name, &c); error != 0)
                    return error;
            }
            walk.descend();
        }
    }
    return 0;
}

// Makes the copy's top folder `target` in `targetDirFd` and opens it: the descriptor and what it showed,
// or the cause. Made with root's group, which the user cannot give a folder: what is found under the name a
// moment later is this folder only while it shows that group. Everything below goes through the descriptor,
// and so does the removal after a failure: the user may rename the folder within the Trash and put another
// under its name at any moment.
std::expected<std::pair<UniqueFd, struct stat>, int> makeCopyTop(int targetDirFd, const QByteArray& target,
                                                                 const CopyJob& job)
{
    const ConsoleUser& user = job.policy.user;
    {
        const WritingAsUser rootGroup(user.uid, 0);
        if (!rootGroup.ok())
            return std::unexpected(EPERM);
        if (::mkdirat(targetDirFd, target.constData(), 0700) != 0)
            return std::unexpected(errno);  // EEXIST: the name was taken meanwhile
    }
    if (job.policy.hooks.copyStep)
        job.policy.hooks.copyStep("top made");
    UniqueFd copyTopFd(FolderFd::openFolderAt(targetDirFd, target.constData()));
    struct stat copyTop {};
    if (!copyTopFd || ::fstat(copyTopFd.get(), &copyTop) != 0)
        return std::unexpected(changedOr(errno));
    if (!S_ISDIR(copyTop.st_mode) || copyTop.st_uid != user.uid || copyTop.st_gid != 0)
        return std::unexpected(kCauseFolderChanged);  // not ours; ours is the user's and empty
    return std::pair{std::move(copyTopFd), copyTop};
}

// Copies what is below the folder `name` of `parentFd` (the folder `top`) into the empty folder `copyTopFd`,
// walking both through descriptors; a folder's times, owner and mode are set as the walk leaves it. 0 or the
// cause of the first failure.
int copyTreeInto(int parentFd, const QByteArray& name, const struct stat& top, std::uint64_t pinnedMount, int copyTopFd,
                 CopyJob& job)
{
    const ConsoleUser& user = job.policy.user;
    TreeWalk walk(parentFd, name);
    FolderCursor copy(copyTopFd);
    int error = 0;
    while (error == 0) {
        auto step = walk.next();
        if (!step)
            break;
        if (step->kind == TreeWalk::Step::Kind::Aborted) {
            error = changedOr(step->error);
        } else if (step->kind == TreeWalk::Step::Kind::Leave) {
            struct timespec times[2];
            if (step->error != 0) {
                error = changedOr(step->error);
            } else if (step->depth == 0) {
                if (::futimens(copyTopFd, timesOf(step->st, times)) != 0)
                    error = errno;
            } else if (auto left = copy.ascend(); !left) {
                error = left.error();
            } else if (::futimens(left->get(), timesOf(step->st, times)) != 0 ||
                       ::fchown(left->get(), user.uid, user.gid) != 0 ||
                       ::fchmod(left->get(), step->st.st_mode & 01777) != 0) {
                error = errno;
            }
        } else if (step->error != 0) {
            error = changedOr(step->error);
        } else if (step->depth == 0) {
            if (step->st.st_dev != top.st_dev || step->st.st_ino != top.st_ino)
                error = kCauseFolderChanged;
            else
                walk.descend();
        } else if (step->st.st_dev != top.st_dev || step->mountId != pinnedMount) {
            error = kCauseMountInside;  // not ours to carry over, nor to remove afterwards
        } else if (!job.policy.mayTake(step->st.st_uid)) {
            // Put in since the folder was checked, perhaps a moment ago: another account's entry is
            // not copied, whatever it is.
            error = kCauseOtherUsersEntry;
        } else if ((error = copyEntry(step->dirFd, step->name, step->st, copy.fd(), job)) == 0) {
            if (job.policy.hooks.copyStep)
                job.policy.hooks.copyStep("entry copied");
            if (job.policy.hooks.entryCopied)
                job.policy.hooks.entryCopied(step->dirFd, step->name);
            if (S_ISDIR(step->st.st_mode) && (error = copy.descend(step->name)) == 0)
                walk.descend();
        }
    }
    return error;
}

// Removes the original folder `name` of `parentFd` once its copy `copyTopFd` is whole and compared, and
// hands the copy's top to the user. The copy is whole either way; once any of the original is gone it is
// the only full one and stays.
std::expected<ItemIdentity, CopyFailure> replaceOriginal(int parentFd, const QByteArray& name, const struct stat& top,
                                                         int copyTopFd, const ConsoleUser& user)
{
    const int removed = removeTree(parentFd, name, top.st_dev);
    if (::fchown(copyTopFd, user.uid, user.gid) != 0 || ::fchmod(copyTopFd, top.st_mode & 01777) != 0) {
        if (removed == 0)
            return std::unexpected(CopyFailure{errno, true});
    }
    if (removed != 0)
        return std::unexpected(CopyFailure{removed, true});
    const auto copied = fileIdentityOf(copyTopFd);
    if (!copied)
        return std::unexpected(CopyFailure{copied.error(), true});
    return *copied;
}

}  // namespace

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
        if (S_ISDIR(step->st.st_mode) || step->st.st_nlink < 2 ||
            counted.insert({step->st.st_dev, step->st.st_ino}).second)
            survey.bytes += qint64(step->st.st_blocks) * 512;
        if (policy.hooks.entryChecked)
            policy.hooks.entryChecked(step->dirFd, step->name);
        if (S_ISDIR(step->st.st_mode))
            walk.descend();
    }
    return survey;
}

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
    {
        const WritingAsUser asUser(job.policy.user.uid, job.policy.user.gid);
        if (!asUser.ok())
            return std::unexpected(EPERM);
        if (const int error = copyRegularFile(parentFd, name, st, targetDirFd, target, job, true); error != 0)
            return std::unexpected(error == ESTALE ? kCauseFileChanged : error);
    }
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
    std::optional<WritingAsUser> asUser(std::in_place, user.uid, user.gid);
    if (!asUser->ok())
        return std::unexpected(CopyFailure{EPERM});
    auto made = makeCopyTop(targetDirFd, target, job);
    if (!made)
        return std::unexpected(CopyFailure{made.error()});
    const auto& [copyTopFd, copyTop] = *made;
    const auto removeCopy = [&](int error) -> std::expected<ItemIdentity, CopyFailure> {
        job.linked.clear();
        removeOwnCopy(targetDirFd, copyTopFd.get(), target, user);
        // Nothing below a fresh folder of ours can clash; only the top's name may be taken.
        return std::unexpected(CopyFailure{error == EEXIST ? EIO : error == ESTALE ? kCauseFolderChanged : error});
    };
    if (const int error = closeToOthers(copyTopFd.get(), 0700); error != 0)
        return removeCopy(error);
    {
        // The user may have put something in during the moment the new folder was theirs: it stays, theirs.
        const auto entries = FolderFd::readEntries(copyTopFd.get());
        if (!entries || !entries->empty()) {
            if (::fchown(copyTopFd.get(), user.uid, user.gid) == 0)
                ::fchmod(copyTopFd.get(), 0700);
            return std::unexpected(CopyFailure{kCauseFolderChanged});
        }
    }
    if (const int error = copyTreeInto(parentFd, name, top, pinnedMount, copyTopFd.get(), job); error != 0)
        return removeCopy(error);
    job.linked.clear();
    if (::syncfs(copyTopFd.get()) != 0)
        return removeCopy(errno);
    asUser.reset();  // everything written; what follows reads, compares and removes
    if (const int error = compareWithCopy(parentFd, name, copyTopFd.get()); error != 0)
        return removeCopy(changedOr(error));
    // Renamed in the Trash meanwhile: its record would name what the user put there instead.
    struct stat named {};
    if (::fstatat(targetDirFd, target.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != copyTop.st_dev || named.st_ino != copyTop.st_ino)
        return removeCopy(kCauseFolderChanged);
    return replaceOriginal(parentFd, name, top, copyTopFd.get(), user);
}

}  // namespace tarnwick::helper
