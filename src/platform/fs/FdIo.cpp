#include "platform/fs/FdIo.h"

#include "platform/fs/NativePath.h"
#include "platform/fs/UniqueFd.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::FdIo {
bool writeAll(int fd, const QByteArray& data)
{
    return writeAll(fd, data.constData(), size_t(data.size())) == 0;
}

int writeAll(int fd, const char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += size_t(n);
    }
    return 0;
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

int copyAll(int in, int out)
{
    for (;;) {
        // No offset: sendfile moves `in` along, so the reads below go on from where it stopped.
        const ssize_t n = ::sendfile(out, in, nullptr, size_t(1) << 30);
        if (n > 0)
            continue;
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        // Anything else is an error of the data or the disk, not of the way it is moved.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return errno;
        break;
    }
    constexpr size_t piece = size_t(1) << 20;
    const auto buffer = std::make_unique_for_overwrite<char[]>(piece);
    int writeError = 0;
    const bool whole = readPieces(in, buffer.get(), piece, [&](const char* data, size_t size) {
        writeError = writeAll(out, data, size);
        return writeError == 0;
    });
    if (writeError != 0)
        return writeError;
    return whole ? 0 : errno;
}

namespace {

// The soft limit on open descriptors; INT_MAX where there is none or it cannot be read.
long descriptorLimit()
{
    struct rlimit limit {};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
               ? long(std::min<rlim_t>(limit.rlim_cur, rlim_t(INT_MAX)))
               : long(INT_MAX);
}

}  // namespace

void reserveDescriptors(int count)
{
    const UniqueFd probe(::open("/", O_PATH | O_CLOEXEC));
    if (!probe || count <= 0)
        return;
    // Descriptors are numbered from the lowest free one, so the probe's number counts those open now.
    const long ceiling = descriptorLimit();
    const long highest = std::min(long(probe.get()) + long(count), ceiling - 1);
    if (highest <= probe.get())
        return;
    const UniqueFd far(::fcntl(probe.get(), F_DUPFD_CLOEXEC, int(highest)));
}

int descriptorsLeft()
{
    const long limit = descriptorLimit();
    if (limit >= long(INT_MAX))
        return INT_MAX;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing)
        return INT_MAX;
    long open = -1;  // the listing's own descriptor is not the caller's
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            ++open;
    }
    ::closedir(listing);
    return int(std::max(limit - open, 0L));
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
