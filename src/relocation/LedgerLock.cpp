#include "relocation/LedgerLock.h"

#include "ipc/IpcPeerCheck.h"
#include "platform/fs/FdIo.h"
#include "platform/fs/FileIdentity.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/NoReplaceMove.h"

#include <QFile>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <unistd.h>

namespace tarnwick {
namespace {

std::atomic<LedgerLock::LockCall> lockCall{nullptr};

int lockFd(int fd, int operation)
{
    const LedgerLock::LockCall call = lockCall.load();
    int result = 0;
    do
        result = call ? call(fd, operation) : ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result;
}

std::unexpected<LedgerLock::Failure> failure(LedgerLock::Problem problem, int error = 0)
{
    return std::unexpected(LedgerLock::Failure{problem, error});
}

QByteArray asideName(const QByteArray& name)
{
    return "." + name + ".stale-" + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
}

// Moves the entry `name`, while it is still the one `seen` describes, to a name of its own and removes it
// there; what turns out not to be removable (a folder that gained entries meanwhile) goes back.
bool removeSeen(int folder, const QByteArray& name, const struct stat& seen)
{
    const QByteArray aside = asideName(name);
    NoReplaceRename rename = NoReplaceRename::unknown;
    if (moveWithoutReplacing(folder, name.constData(), folder, aside.constData(), seen, rename) != 0)
        return false;
    if (::unlinkat(folder, aside.constData(), S_ISDIR(seen.st_mode) ? AT_REMOVEDIR : 0) == 0)
        return true;
    struct stat now {};
    if (::fstatat(folder, aside.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0)
        moveWithoutReplacing(folder, aside.constData(), folder, name.constData(), now, rename);
    return false;
}

// A lock file in the way that holds nothing: a link to nothing, or an empty folder, each of this user.
std::expected<void, LedgerLock::Failure> replaceableOrWhy(int folder, const QByteArray& name, const struct stat& st)
{
    using Problem = LedgerLock::Problem;
    if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode))
        return failure(Problem::notAFile);
    if (st.st_uid != ::geteuid())
        return failure(Problem::notOurs);
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (::fstatat(folder, name.constData(), &target, 0) == 0 || errno != ENOENT)
            return failure(Problem::notAFile);
        return {};
    }
    const UniqueFd inside(FolderFd::openFolderAt(folder, name.constData()));
    const auto entries = inside ? FolderFd::readEntries(inside.get()) : std::nullopt;
    if (!entries || !entries->empty())
        return failure(Problem::notAFile);
    return {};
}

struct Owner {
    pid_t pid = 0;
    unsigned long long start = 0;
};

QByteArray ownerText(const Owner& owner)
{
    return QByteArray::number(owner.pid) + ' ' + QByteArray::number(owner.start) + '\n';
}

std::optional<Owner> parseOwner(const QByteArray& text)
{
    const QList<QByteArray> fields = text.trimmed().split(' ');
    if (fields.size() != 2)
        return std::nullopt;
    bool pidOk = false;
    bool startOk = false;
    const Owner owner{pid_t(fields[0].toInt(&pidOk)), fields[1].toULongLong(&startOk)};
    if (!pidOk || !startOk || owner.pid <= 0)
        return std::nullopt;
    return owner;
}

QByteArray readSmall(int fd)
{
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? QByteArray(buffer, n) : QByteArray();
}

// Whether the process an owner file names still runs: its pid with the same start time.
bool alive(const Owner& owner)
{
    const auto start = processStartTime(owner.pid);
    return start && *start == owner.start;
}

}  // namespace

void LedgerLock::setLockCall(LockCall call)
{
    lockCall.store(call);
}

LedgerLock::LedgerLock(LedgerLock&& other) noexcept
    : folder_(std::move(other.folder_)), lock_(std::move(other.lock_)), ownerFile_(std::exchange(other.ownerFile_, {})),
      ownerStat_(other.ownerStat_)
{
}

LedgerLock& LedgerLock::operator=(LedgerLock&& other) noexcept
{
    if (this != &other) {
        release();
        folder_ = std::move(other.folder_);
        lock_ = std::move(other.lock_);
        ownerFile_ = std::exchange(other.ownerFile_, {});
        ownerStat_ = other.ownerStat_;
    }
    return *this;
}

LedgerLock::~LedgerLock()
{
    release();
}

void LedgerLock::release()
{
    // The owner file goes only while it is still the one this process made.
    if (!ownerFile_.isEmpty() && folder_) {
        const auto now = fileIdentityAt(folder_.get(), ownerFile_.constData());
        if (now && sameFile(fileIdentityFromStat(ownerStat_), *now))
            ::unlinkat(folder_.get(), ownerFile_.constData(), 0);
    }
    ownerFile_.clear();
    lock_.reset();  // closing the file gives up its lock
    folder_.reset();
}

std::expected<LedgerLock, LedgerLock::Failure> LedgerLock::take(const QString& folderPath, const QByteArray& name)
{
    LedgerLock held;
    held.folder_.reset(FolderFd::openFolder(QFile::encodeName(folderPath)));
    if (!held.folder_)
        return failure(Problem::system, errno);
    const int folder = held.folder_.get();

    // A few rounds: each one that finds something replaced or swapped looks again.
    for (int round = 0; round < 4; ++round) {
        // Read-only is enough to lock, and works on a file system mounted read-only.
        UniqueFd fd(::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_CREAT, 0600));
        if (!fd) {
            const int error = errno;
            struct stat st {};
            if (::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return failure(Problem::system, error);
            if (const auto replaceable = replaceableOrWhy(folder, name, st); !replaceable)
                return std::unexpected(replaceable.error());
            removeSeen(folder, name, st);
            continue;
        }
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0)
            return failure(Problem::system, errno);
        if (!S_ISREG(opened.st_mode))
            return failure(Problem::notAFile);
        if (lockFd(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK)
                return failure(Problem::heldElsewhere);
            if (error != ENOLCK)
                return failure(Problem::system, error);
            held.lock_ = std::move(fd);
            if (auto owned = held.takeOwnerFile(name); !owned)
                return std::unexpected(owned.error());
            return held;
        }
        // The lock holds only for the file that has the name now, not one replaced after it was opened.
        const auto named = fileIdentityAt(folder, name.constData());
        const auto mine = fileIdentityOf(fd.get());
        if (!named || !mine || !sameFile(*mine, *named))
            continue;
        held.lock_ = std::move(fd);
        return held;
    }
    return failure(Problem::heldElsewhere);
}

std::expected<void, LedgerLock::Failure> LedgerLock::takeOwnerFile(const QByteArray& name)
{
    const int folder = folder_.get();
    const QByteArray owner = ownerFileName(name);
    const auto start = processStartTime(::getpid());
    if (!start)
        return failure(Problem::system, ENOENT);
    const QByteArray text = ownerText({::getpid(), *start});
    for (int round = 0; round < 4; ++round) {
        // Written whole under a name of its own first, so no one ever reads a half-written owner.
        const QByteArray temp = asideName(owner);
        UniqueFd fd(::openat(folder, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd)
            return failure(Problem::system, errno);
        struct stat made {};
        if (!FdIo::writeAll(fd.get(), text) || ::fsync(fd.get()) != 0 || ::fstat(fd.get(), &made) != 0) {
            const int error = errno;
            ::unlinkat(folder, temp.constData(), 0);
            return failure(Problem::system, error);
        }
        NoReplaceRename rename = NoReplaceRename::unknown;
        const int moved = moveWithoutReplacing(folder, temp.constData(), folder, owner.constData(), made, rename);
        if (moved == 0) {
            ownerFile_ = owner;
            ::fstatat(folder, owner.constData(), &ownerStat_, AT_SYMLINK_NOFOLLOW);
            return {};
        }
        ::unlinkat(folder, temp.constData(), 0);
        if (moved != EEXIST)
            return failure(Problem::system, moved);

        // Another owner is named: it holds the ledger while its process runs.
        struct stat seen {};
        UniqueFd other(::openat(folder, owner.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!other || ::fstat(other.get(), &seen) != 0 || !S_ISREG(seen.st_mode))
            return failure(Problem::notAFile);
        const auto named = parseOwner(readSmall(other.get()));
        if (named && alive(*named))
            return failure(Problem::heldElsewhere);
        removeSeen(folder, owner, seen);
    }
    return failure(Problem::heldElsewhere);
}

bool LedgerLock::heldElsewhere(const QString& folderPath, const QByteArray& name)
{
    const UniqueFd folder(FolderFd::openFolder(QFile::encodeName(folderPath)));
    if (!folder)
        return false;
    const UniqueFd fd(::openat(folder.get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return false;
    if (lockFd(fd.get(), LOCK_SH | LOCK_NB) == 0)
        return false;  // the lock goes with the descriptor
    if (errno == EWOULDBLOCK)
        return true;
    if (errno != ENOLCK)
        return false;
    const UniqueFd owner(
        ::openat(folder.get(), ownerFileName(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const auto named = owner ? parseOwner(readSmall(owner.get())) : std::nullopt;
    return named && named->pid != ::getpid() && alive(*named);
}

}  // namespace tarnwick
