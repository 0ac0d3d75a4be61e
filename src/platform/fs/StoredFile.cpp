#include "platform/fs/StoredFile.h"

#include "platform/fs/FdIo.h"
#include "platform/fs/NativePath.h"
#include "platform/fs/NoReplaceMove.h"
#include "platform/fs/UniqueFd.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::StoredFile {
namespace {

// Opens the regular file at `path` for `access`. The entry is looked at first and opened only when it is
// a regular file, so opening can never block on a FIFO or set off a device; the descriptor must then
// still be that same file.
std::expected<UniqueFd, ReadError> openRegular(const QString& path, Links links, int access)
{
    const auto native = nativePath(path);
    if (!native)
        return std::unexpected(ReadError::unreadable);
    struct stat named {};
    const int looked =
        links == Links::refuse ? ::lstat(native->constData(), &named) : ::stat(native->constData(), &named);
    if (looked != 0) {
        // A dangling link is a link all the same: refused, or missing when links are followed.
        if (errno == ENOENT)
            return std::unexpected(ReadError::missing);
        if (errno == ELOOP)
            return std::unexpected(ReadError::notRegular);
        return std::unexpected(ReadError::unreadable);
    }
    if (!S_ISREG(named.st_mode))
        return std::unexpected(ReadError::notRegular);
    int flags = access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::refuse)
        flags |= O_NOFOLLOW;
    UniqueFd fd(::open(native->constData(), flags));
    if (!fd) {
        if (errno == ENOENT)
            return std::unexpected(ReadError::missing);
        if (errno == ELOOP || errno == ENXIO)
            return std::unexpected(ReadError::notRegular);
        return std::unexpected(ReadError::unreadable);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return std::unexpected(ReadError::unreadable);
    if (!S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return std::unexpected(ReadError::notRegular);
    return fd;
}

// Reads from `offset` to the end, failing once more than `maxBytes` arrive (the file may grow while it
// is read; the cap holds for what is read, not only for its size at the start).
std::expected<QByteArray, ReadError> readFrom(int fd, off_t offset, qint64 maxBytes, qint64 expected)
{
    QByteArray data;
    data.reserve(qsizetype(std::min(expected, maxBytes)));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(ReadError::unreadable);
        }
        if (n == 0)
            break;
        if (data.size() + n > maxBytes)
            return std::unexpected(ReadError::tooLarge);
        data.append(buffer, qsizetype(n));
        offset += n;
    }
    return data;
}

}  // namespace

std::expected<QByteArray, ReadError> read(const QString& path, qint64 maxBytes, Links links)
{
    const auto fd = openRegular(path, links, O_RDONLY);
    if (!fd)
        return std::unexpected(fd.error());
    return readOpened(fd->get(), maxBytes);
}

std::expected<QByteArray, ReadError> readOpened(int fd, qint64 maxBytes)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return std::unexpected(ReadError::unreadable);
    if (!S_ISREG(st.st_mode))
        return std::unexpected(ReadError::notRegular);
    if (st.st_size > maxBytes)
        return std::unexpected(ReadError::tooLarge);
    return readFrom(fd, 0, maxBytes, st.st_size);
}

std::expected<Tail, ReadError> readTail(const QString& path, qint64 maxBytes, Links links)
{
    const auto fd = openRegular(path, links, O_RDONLY);
    if (!fd)
        return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(ReadError::unreadable);
    const off_t start = st.st_size > maxBytes ? off_t(st.st_size - maxBytes) : 0;
    QByteArray data;
    data.reserve(qsizetype(std::min<qint64>(st.st_size, maxBytes)));
    char buffer[65536];
    off_t offset = start;
    // What was appended meanwhile is left for the next reader: the window stays `maxBytes`.
    while (data.size() < maxBytes) {
        const ssize_t n =
            ::pread(fd->get(), buffer, size_t(std::min<qint64>(sizeof buffer, maxBytes - data.size())), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(ReadError::unreadable);
        }
        if (n == 0)
            break;
        data.append(buffer, qsizetype(n));
        offset += n;
    }
    return Tail{std::move(data), start > 0};
}

std::expected<void, ReadError> appendLine(const QString& path, const QByteArray& line, qint64 maxBytes, mode_t mode)
{
    const auto fd = openRegular(path, Links::refuse, O_RDWR | O_APPEND);
    if (!fd)
        return std::unexpected(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return std::unexpected(ReadError::unreadable);
    if (st.st_size >= maxBytes)
        return std::unexpected(ReadError::tooLarge);
    // A line cut short (power loss mid-append) would swallow the next one; start a fresh line.
    QByteArray data = line;
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd->get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
        data.prepend('\n');
    if (!FdIo::writeAll(fd->get(), data))
        return std::unexpected(ReadError::unreadable);
    (void)::fchmod(fd->get(), mode);
    return {};
}

std::optional<QString> setAside(const QString& path)
{
    const QFileInfo info(path);
    const QString base = info.dir().filePath(info.completeBaseName());
    const QString suffix = info.suffix().isEmpty() ? QString() : u'.' + info.suffix();
    const auto from = nativePath(path);
    if (!from)
        return std::nullopt;
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    for (int n = 1; n <= 100; ++n) {
        QString name = base + QStringLiteral(".corrupt-%1").arg(seconds);
        if (n > 1)
            name += QStringLiteral("-%1").arg(n);
        name += suffix;
        const auto to = nativePath(name);
        if (!to)
            return std::nullopt;
        const int error = moveWithoutReplacing(AT_FDCWD, from->constData(), AT_FDCWD, to->constData());
        if (error == 0)
            return name;
        if (error != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tarnwick::StoredFile
