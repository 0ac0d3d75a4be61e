#pragma once
#include <QByteArray>
#include <QString>

#include <expected>
#include <sys/types.h>

namespace tarnwick::FdIo {

// Writes all of `data` to `fd`, retrying short writes and interrupted calls. False on any other error.
bool writeAll(int fd, const QByteArray& data);

// Sets the mode of the regular file at `path` through its own descriptor; a link, folder, FIFO or device
// there is left as it is (false).
bool setRegularFileMode(const QString& path, mode_t mode);

}  // namespace tarnwick::FdIo
