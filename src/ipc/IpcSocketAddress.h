#pragma once
#include <QString>

#include <expected>
#include <optional>
#include <sys/un.h>

namespace tarnwick {

// The address of a Unix socket path; nothing when the path does not fit.
std::optional<sockaddr_un> unixSocketAddress(const QString& path);

// A stream socket (close-on-exec) connected to `path`, or the errno.
std::expected<int, int> connectUnixSocket(const QString& path);

// A stream socket (close-on-exec) bound at `path` and listening, or the errno. The file gets the mode the
// umask leaves.
std::expected<int, int> listenUnixSocket(const QString& path, int backlog);

}  // namespace tarnwick
