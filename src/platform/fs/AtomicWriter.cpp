#include "platform/fs/AtomicWriter.h"

#include "platform/fs/FdIo.h"
#include "platform/fs/NativePath.h"
#include "platform/fs/UniqueFd.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::AtomicWriter {
namespace {

QString errnoText(const char* step, int err)
{
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(step), QString::fromLocal8Bit(std::strerror(err)));
}

// "." + target name + ".tmp-" + the random base-36 suffix: exactly the names this writer creates.
bool isOwnTempName(const char* entry, const QByteArray& prefix)
{
    const size_t length = std::strlen(entry);
    if (length <= size_t(prefix.size()) || std::memcmp(entry, prefix.constData(), size_t(prefix.size())) != 0)
        return false;
    for (const char* c = entry + prefix.size(); *c; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z')))
            return false;
    return true;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A writer that died between creating its temp file and the rename leaves it behind. Remove such files of
// this target: regular files of ours, never a link, and only when no live writer holds the file's lock.
void removeLeftovers(int dirfd, const QByteArray& prefix)
{
    const int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        if (!isOwnTempName(entry->d_name, prefix))
            continue;
        struct stat named {};
        if (::fstatat(dirfd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
            named.st_uid != ::geteuid())
            continue;
        UniqueFd fd(::openat(dirfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !sameFile(named, opened) || !S_ISREG(opened.st_mode) ||
            opened.st_uid != ::geteuid())
            continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;  // a writer is still at work on it
        struct stat again {};
        if (::fstatat(dirfd, entry->d_name, &again, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(again, opened))
            ::unlinkat(dirfd, entry->d_name, 0);
    }
    ::closedir(dir);
}

}  // namespace

QString Failure::text() const
{
    return errnoText(step, error);
}

std::expected<void, QString> write(const QString& path, const QByteArray& data, Durability durability)
{
    const auto written = writeReporting(path, data, durability);
    if (!written)
        return std::unexpected(written.error().text());
    return {};
}

std::expected<void, Failure> writeReporting(const QString& path, const QByteArray& data, Durability durability)
{
    const bool synced = durability == Durability::synced;
    if (!nativePath(path))
        return std::unexpected(Failure{"create", EINVAL});
    const QFileInfo info(path);
    const auto folder = nativePath(info.absolutePath());
    const auto name = nativePath(info.fileName());
    if (!folder || !name || name->isEmpty())
        return std::unexpected(Failure{"create", EINVAL});

    UniqueFd dirfd(::open(folder->constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd.get() < 0)
        return std::unexpected(Failure{"create", errno});

    const QByteArray prefix = "." + *name + ".tmp-";
    removeLeftovers(dirfd.get(), prefix);

    // The temp file is locked for its whole life, so a concurrent writer's sweep leaves it alone; one
    // that the sweep removed before the lock was taken is noticed and replaced by a fresh name.
    UniqueFd fd;
    QByteArray temp;
    for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
        temp = prefix + QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        fd.reset(::openat(dirfd.get(), temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            if (errno != EEXIST)
                return std::unexpected(Failure{"create", errno});
            continue;
        }
        struct stat opened {};
        struct stat named {};
        if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &opened) != 0 ||
            ::fstatat(dirfd.get(), temp.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(opened, named))
            fd.reset();
    }
    if (fd.get() < 0)
        return std::unexpected(Failure{"create", EEXIST});
    if (stepHook)
        stepHook("created");

    // The umask cannot widen 0600, but an inherited ACL could; pin the mode on the descriptor.
    if (::fchmod(fd.get(), 0600) != 0 || !FdIo::writeAll(fd.get(), data) || (synced && ::fsync(fd.get()) != 0)) {
        const int err = errno;
        fd.reset();
        ::unlinkat(dirfd.get(), temp.constData(), 0);
        return std::unexpected(Failure{"write", err});
    }
    if (stepHook)
        stepHook("written");
    if (::renameat(dirfd.get(), temp.constData(), dirfd.get(), name->constData()) != 0) {
        const int err = errno;
        ::unlinkat(dirfd.get(), temp.constData(), 0);
        return std::unexpected(Failure{"rename", err});
    }
    if (stepHook)
        stepHook("renamed");
    // Closed only now, so the lock covers the file until it has its final name; the data is synced already.
    fd.reset();
    if (synced)
        ::fsync(dirfd.get());
    return {};
}

}  // namespace tarnwick::AtomicWriter
