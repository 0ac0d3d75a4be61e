#pragma once

#include <QByteArray>
#include <QString>

#include "platform/fs/FolderFd.h"

// What the path expansion and the engine's listing share; not for use outside them.
namespace tarnwick::scan_detail {

// An unencodable path (a NUL inside) becomes "", which no call can open.
QByteArray native(const QString& path);
bool existsFollowingLinks(const QString& path);
QString join(const QString& folder, const QString& name);
bool isHiddenName(const QByteArray& name);
// Whether the entry `name` of the open folder is a folder itself (a link never is).
bool entryIsFolder(int dirFd, const FolderFd::RawEntry& entry);
// Opens a listed location. Rule paths never end in a link, except the platform's own links.
int openLocation(const QString& path);

}  // namespace tarnwick::scan_detail
