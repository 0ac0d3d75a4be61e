#pragma once
#include <QByteArray>
#include <QString>

#include <expected>

namespace tarnwick::BoundedRead {

enum class Links { follow, refuse };

// Reads a whole regular file through one descriptor opened without blocking (a FIFO cannot hang
// the caller), refusing anything longer than `limit` bytes. Files of /proc and /sys report no true
// size, so the limit is also kept while reading. The error is an errno value: ENOENT missing, ELOOP a
// link that was refused, EINVAL not a regular file, EFBIG longer than the limit.
std::expected<QByteArray, int> regularFile(const QString& path, qsizetype limit, Links links);

}  // namespace tarnwick::BoundedRead
