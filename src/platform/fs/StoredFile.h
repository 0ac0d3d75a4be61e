#pragma once
#include <QByteArray>
#include <QString>

#include <expected>
#include <optional>
#include <sys/types.h>

namespace tarnwick::StoredFile {

enum class ReadError {
    missing,     // nothing at the path
    notRegular,  // a folder, FIFO, socket, device, or a link where links are refused
    tooLarge,    // more than the cap
    unreadable,  // any other open, read or write failure
};

enum class Links { follow, refuse };

// Reads a small stored file whole. Only a regular file is opened at all (a FIFO, socket or device in its
// place is never opened), non-blocking, and read only up to `maxBytes`, so whatever is put in its place
// answers at once instead of hanging the reader or exhausting memory.
std::expected<QByteArray, ReadError> read(const QString& path, qint64 maxBytes, Links links = Links::follow);

// The same for a file already open at `fd` (read from its start): a regular file of at most `maxBytes`.
std::expected<QByteArray, ReadError> readOpened(int fd, qint64 maxBytes);

// The last `maxBytes` of a regular file, for files whose newest part is what counts; `cut` when the
// file held more before them. Memory stays within the cap however large the file is.
struct Tail {
    QByteArray data;
    bool cut = false;
};
std::expected<Tail, ReadError> readTail(const QString& path, qint64 maxBytes, Links links = Links::refuse);

// Appends `line` to an existing regular file, never through a link and never to a FIFO or device, on a
// fresh line when the file's last byte is not "\n", and gives the file `mode` through the descriptor it
// wrote with. tooLarge, with nothing written, when the file already holds `maxBytes` or more.
std::expected<void, ReadError> appendLine(const QString& path, const QByteArray& line, qint64 maxBytes, mode_t mode);

// Moves a bad stored file out of the way as "<base>.corrupt-<seconds>[-n].<suffix>" beside it, never
// replacing anything. Whatever stands there (a FIFO, a link, a huge file) is renamed, not opened, and a
// link's target is left as it is. The new path, or none when it could not be moved.
std::optional<QString> setAside(const QString& path);

}  // namespace tarnwick::StoredFile
