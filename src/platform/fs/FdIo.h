#pragma once
#include <QByteArray>
#include <QString>

#include <cstddef>
#include <expected>
#include <functional>
#include <sys/types.h>

namespace tarnwick::FdIo {

// Writes all of `data` to `fd`, retrying short writes and interrupted calls. False on any other error.
bool writeAll(int fd, const QByteArray& data);
// The same for `size` bytes at `data`: 0 when all were written, else the errno of the write that failed
// (a disk that fills up part way says ENOSPC, not a short count).
int writeAll(int fd, const char* data, size_t size);

// Copies `in` from where it stands to its end onto `out` where it stands: in the kernel where it can move
// the pages (sendfile), else by reads and writes (a pipe, a destination opened for appending). 0, or the
// errno of the read or write that failed.
int copyAll(int in, int out);

// Reads `fd` from where it stands to its end in pieces of at most `size` bytes into `buffer`, handing each to
// `take`, and retries interrupted calls. False on a read error, or as soon as `take` answers false.
bool readPieces(int fd, char* buffer, size_t size, const std::function<bool(const char* data, size_t size)>& take);

// Makes room in the descriptor table for `count` more descriptors than are open now (at most up to the limit),
// before threads open them: the kernel grows a table its threads share only once every processor has passed a
// quiescent state, and each doubling holds every thread that opens a file for milliseconds.
void reserveDescriptors(int count);

// How many more descriptors this process may open before the limit refuses one; INT_MAX when there is no limit
// or the open ones cannot be counted.
int descriptorsLeft();

// Sets the mode of the regular file at `path` through its own descriptor; a link, folder, FIFO or device
// there is left as it is (false).
bool setRegularFileMode(const QString& path, mode_t mode);

}  // namespace tarnwick::FdIo
