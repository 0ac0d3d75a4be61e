#include "platform/fs/FdIo.h"

#include "platform/fs/NativePath.h"
#include "platform/fs/UniqueFd.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::FdIo {
bool writeAll(int fd, const QByteArray& data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

bool readPieces(int fd, char* buffer, size_t size, const std::function<bool(const char* data, size_t size)>& take)
{
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        if (!take(buffer, size_t(n)))
            return false;
    }
}

bool setRegularFileMode(const QString& path, mode_t mode)
{
    // Not even opened unless it is a regular file: opening a device can have effects of its own.
    struct stat before {};
    const auto native = nativePath(path);
    if (!native || ::lstat(native->constData(), &before) != 0 || !S_ISREG(before.st_mode))
        return false;
    const UniqueFd file(::open(native->constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!file)
        return false;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return ::fchmod(file.get(), mode) == 0;
}

}  // namespace tarnwick::FdIo
