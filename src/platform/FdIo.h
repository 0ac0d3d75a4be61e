#pragma once
#include <QByteArray>

namespace tarnwick::FdIo {

// Writes all of `data` to `fd`, retrying short writes and interrupted calls. False on any other error.
bool writeAll(int fd, const QByteArray& data);

}  // namespace tarnwick::FdIo
