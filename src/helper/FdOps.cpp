#include "helper/FdOps.h"

#include "platform/fs/NativePath.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::helper {

// A NUL would end the C string early and name a shorter path than the one checked: such a path names
// nothing here.
QByteArray nativePath(const QString& path)
{
    return tarnwick::nativePath(path).value_or(QByteArray());
}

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

}  // namespace tarnwick::helper
