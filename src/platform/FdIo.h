#pragma once
#include <QByteArray>
#include <QString>

#include <expected>
#include <sys/types.h>

namespace tarnwick::FdIo {

// Writes all of `data` to `fd`, retrying short writes and interrupted calls. False on any other error.
bool writeAll(int fd, const QByteArray& data);

enum class ReadError { missing, notRegular, tooLarge, failed };

enum class FinalLink { follow, refuse };

// Reads a whole stored file through one descriptor opened non-blocking, so a FIFO or device in its place
// is refused at once instead of blocking or never ending. Only regular files of at most `maxBytes` bytes.
std::expected<QByteArray, ReadError> readRegularFile(const QString& path, qint64 maxBytes, FinalLink link);

// Sets the mode of the regular file at `path` through its own descriptor; a link, folder, FIFO or device
// there is left as it is (false).
bool setRegularFileMode(const QString& path, mode_t mode);

}  // namespace tarnwick::FdIo
