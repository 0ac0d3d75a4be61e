#include "platform/BoundedRead.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::BoundedRead {

std::expected<QByteArray, int> regularFile(const QString& path, qsizetype limit, Links links)
{
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
    const int fd = ::open(QFile::encodeName(path).constData(), flags);
    if (fd < 0)
        return std::unexpected(errno);
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (st.st_size > limit)
        error = EFBIG;
    QByteArray data;
    if (error == 0) {
        data.resize(limit + 1);
        qsizetype size = 0;
        while (size < data.size()) {
            const ssize_t n = ::read(fd, data.data() + size, static_cast<size_t>(data.size() - size));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                error = errno;
            if (n <= 0)
                break;
            size += n;
        }
        if (error == 0 && size > limit)
            error = EFBIG;
        data.truncate(size);
    }
    ::close(fd);
    if (error != 0)
        return std::unexpected(error);
    return data;
}

}  // namespace tarnwick::BoundedRead
