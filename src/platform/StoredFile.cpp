#include "platform/StoredFile.h"

#include "platform/NativePath.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::StoredFile {

std::expected<QByteArray, ReadError> read(const QString& path, qint64 maxBytes, Links links) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == Links::refuse) flags |= O_NOFOLLOW;
    const auto native = nativePath(path);
    if (!native) return std::unexpected(ReadError::unreadable);
    const int fd = ::open(native->constData(), flags);
    if (fd < 0) {
        if (errno == ENOENT) return std::unexpected(ReadError::missing);
        if (errno == ELOOP) return std::unexpected(ReadError::notRegular);
        return std::unexpected(ReadError::unreadable);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::unexpected(ReadError::unreadable);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(ReadError::notRegular);
    }
    if (st.st_size > maxBytes) {
        ::close(fd);
        return std::unexpected(ReadError::tooLarge);
    }
    QByteArray data;
    data.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::unexpected(ReadError::unreadable);
        }
        if (n == 0) break;
        // The file may grow while it is read; the cap holds for what is read, not only for st_size.
        if (data.size() + n > maxBytes) {
            ::close(fd);
            return std::unexpected(ReadError::tooLarge);
        }
        data.append(buffer, qsizetype(n));
    }
    ::close(fd);
    return data;
}

}  // namespace tarnwick::StoredFile
