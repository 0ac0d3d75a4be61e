#pragma once
#include <QByteArray>
#include <QString>

#include <optional>

namespace tarnwick {

// The bytes the kernel sees for `path` (QFile::encodeName), or none when the text holds a NUL: a C
// string would end there and name a different, shorter path.
std::optional<QByteArray> nativePath(const QString& path);

}  // namespace tarnwick
