/*
 * Turns a file path into a Unix socket address and opens stream sockets on it. connectUnixSocket
 * and listenUnixSocket each pass their own step to withSocket, which builds the address, creates
 * the socket and closes it again if the step fails. On success the caller owns the returned
 * descriptor.
 */
#include "ipc/IpcSocketAddress.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick {

std::optional<sockaddr_un> unixSocketAddress(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte is kept for the terminating zero: with Linux's 108-byte sun_path, a path of
    // 107 bytes fits and one of 108 doesn't.
    if (native.isEmpty() || size_t(native.size()) >= sizeof address.sun_path)
        return std::nullopt;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    return address;
}

namespace {

template <typename Call>
std::expected<int, int> withSocket(const QString& path, Call call)
{
    const auto address = unixSocketAddress(path);
    if (!address)
        return std::unexpected(ENAMETOOLONG);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(errno);
    if (!call(fd, reinterpret_cast<const sockaddr*>(&*address))) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    return fd;
}

}  // namespace

std::expected<int, int> connectUnixSocket(const QString& path)
{
    return withSocket(path, [](int fd, const sockaddr* a) { return ::connect(fd, a, sizeof(sockaddr_un)) == 0; });
}

std::expected<int, int> listenUnixSocket(const QString& path, int backlog)
{
    return withSocket(path, [backlog](int fd, const sockaddr* a) {
        return ::bind(fd, a, sizeof(sockaddr_un)) == 0 && ::listen(fd, backlog) == 0;
    });
}

}  // namespace tarnwick
