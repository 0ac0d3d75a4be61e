#pragma once

#include <QString>
#include <QVariant>

#include <expected>

namespace tarnwick::PlistFile {

// A property list of another program, read only when the path (links followed) is a regular
// file: a FIFO or a device named "x.plist" would block or never end.
std::expected<QVariant, QString> read(const QString& path);

}  // namespace tarnwick::PlistFile
