#include "helper/FdOps.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::helper {

void UniqueFd::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

QByteArray nativePath(const QString& path) { return QFile::encodeName(path); }

QString errnoDescription(int error)
{
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

std::expected<UniqueFd, int> openSubdirectory(int dirFd, const QByteArray& name)
{
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    return UniqueFd(fd);
}

std::expected<UniqueFd, int> openDirectoryNoFollow(const QString& absolutePath)
{
    if (!absolutePath.startsWith(u'/'))
        return std::unexpected(EINVAL);
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current)
        return std::unexpected(errno);
    for (const QString& component : absolutePath.split(u'/', Qt::SkipEmptyParts)) {
        if (component == QLatin1String(".") || component == QLatin1String(".."))
            return std::unexpected(EINVAL);
        auto next = openSubdirectory(current.get(), nativePath(component));
        if (!next)
            return std::unexpected(next.error());
        current = std::move(*next);
    }
    return current;
}

int forEachEntry(int dirFd, const std::function<void(const QByteArray&)>& visit)
{
    // fdopendir takes over its descriptor, so hand it a duplicate of a fresh open of the folder itself.
    const int listFd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return errno;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        const int error = errno;
        ::close(listFd);
        return error;
    }
    std::vector<QByteArray> names;
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    if (error != 0)
        return error;
    for (const QByteArray& name : names)
        visit(name);
    return 0;
}

int removeTree(int dirFd, const QByteArray& name, dev_t device)
{
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirFd, name.constData(), 0) == 0 ? 0 : errno;
    if (st.st_dev != device)
        return EXDEV;
    auto sub = openSubdirectory(dirFd, name);
    if (!sub)
        return sub.error();
    struct stat opened {};
    if (::fstat(sub->get(), &opened) != 0)
        return errno;
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return ESTALE;
    int first = 0;
    const int listed = forEachEntry(sub->get(), [&](const QByteArray& child) {
        const int rc = removeTree(sub->get(), child, device);
        if (rc != 0 && first == 0)
            first = rc;
    });
    if (listed != 0)
        return listed;
    if (first != 0)
        return first;
    return ::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace tarnwick::helper
