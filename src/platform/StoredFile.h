#pragma once
#include <QByteArray>
#include <QString>

#include <expected>

namespace tarnwick::StoredFile {

enum class ReadError {
    missing,        // nothing at the path
    notRegular,     // a folder, FIFO, socket, device, or a link where links are refused
    tooLarge,       // more than the cap
    unreadable,     // any other open or read failure
};

enum class Links { follow, refuse };

// Reads a small stored file whole. The file is opened non-blocking and read only when it is a regular
// file of at most `maxBytes`, so a FIFO, a device or a huge file put in its place answers at once
// instead of hanging the reader or exhausting memory.
std::expected<QByteArray, ReadError> read(const QString& path, qint64 maxBytes, Links links = Links::follow);

}  // namespace tarnwick::StoredFile
