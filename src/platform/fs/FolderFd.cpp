/*
 * Opens folders by descriptor without following a final link unless asked, lists their raw
 * entries, and converts names to text only when nothing is lost. Descriptors returned by the open
 * functions belong to the caller.
 */
#include "platform/fs/FolderFd.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::FolderFd {

int openFolder(const QByteArray& path, bool followFinalLink)
{
    if (path.isEmpty() || path.contains('\0'))
        return -1;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followFinalLink ? 0 : O_NOFOLLOW);
    return ::open(path.constData(), flags);
}

int openFolderAt(int dirFd, const char* name)
{
    return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int openBelow(const std::string& root, const std::string& path)
{
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // `path` must begin with the text of `root`, which is not checked. For root "/a" and path
    // "/a/b/c" the walk starts at offset 2 and opens "b", then "c". A failed step makes `fd` -1,
    // which ends the loop and is returned.
    std::size_t position = root.size();
    while (fd >= 0 && position < path.size()) {
        const std::size_t start = path.find_first_not_of('/', position);
        if (start == std::string::npos)
            break;
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string name = path.substr(start, end - start);
        const int next = openFolderAt(fd, name.c_str());
        ::close(fd);
        fd = next;
        position = end;
    }
    return fd;
}

std::optional<std::vector<RawEntry>> readEntries(int fd, bool* readError)
{
    // fdopendir takes the descriptor it is given; the caller keeps its own.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    ::rewinddir(dir);
    std::vector<RawEntry> entries;
    // readdir returns null both at the end and on an error, so only errno tells them apart. It is
    // cleared before each call, as storing an entry may change it. After an error the entries read
    // so far are still returned.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
            entries.push_back({QByteArray(name), entry->d_type});
        errno = 0;
    }
    if (errno != 0 && readError)
        *readError = true;
    ::closedir(dir);
    return entries;
}

std::optional<QString> decodeExactly(const QByteArray& raw)
{
    QString text = QFile::decodeName(raw);
    if (QFile::encodeName(text) != raw)
        return std::nullopt;
    return text;
}

}  // namespace tarnwick::FolderFd
