#pragma once
#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/UniqueFd.h"

namespace tarnwick::FolderFd {

using tarnwick::UniqueFd;

// One entry of a folder as the file system names it: raw bytes, not yet text.
struct RawEntry {
    QByteArray name;
    unsigned char type = 0;  // d_type; DT_UNKNOWN when the file system does not say
};

// Opens a folder for listing. The last component is never followed unless asked; -1 on failure.
int openFolder(const QByteArray& path, bool followFinalLink = false);
// Opens the folder `name` inside `dirFd` without following a link; -1 on failure.
int openFolderAt(int dirFd, const char* name);
// Opens `path`, a folder below `root`, one component at a time from the root: no link on the way
// is followed even if one replaced a folder meanwhile, and depth is not limited by PATH_MAX.
int openBelow(const std::string& root, const std::string& path);

// The entries of an open folder without "." and ".."; none when it cannot be read. `readError` is
// set when the listing broke off part way. The descriptor stays open and usable.
std::optional<std::vector<RawEntry>> readEntries(int fd, bool* readError = nullptr);

// The name as text when it decodes to text that encodes back to exactly these bytes; a name that
// does not could not be named again by its text.
std::optional<QString> decodeExactly(const QByteArray& raw);

}  // namespace tarnwick::FolderFd
