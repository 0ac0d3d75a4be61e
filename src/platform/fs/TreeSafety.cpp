#include "platform/fs/TreeSafety.h"

#include "platform/fs/FolderFd.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/NativePath.h"
#include "platform/fs/TreeWalk.h"
#include "platform/fs/UniqueFd.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::TreeSafety {
namespace {

// Where the open item is, as the kernel names it for this process: the form the mount table uses.
std::optional<QByteArray> kernelPath(int fd)
{
    const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
    QByteArray target(PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlink(link.constData(), target.data(), size_t(target.size()));
    if (length <= 0 || length >= target.size() || target[0] != '/')
        return std::nullopt;
    target.truncate(length);
    return target;
}

// Another mount than `top` holds an entry: by mount id where the kernel gives them, else by device.
bool otherMount(std::uint64_t mount, dev_t device, std::uint64_t topMount, dev_t topDevice)
{
    if (mount != 0 && topMount != 0)
        return mount != topMount;
    return device != topDevice;
}

}  // namespace

std::optional<TreeConcern> mountInTable(int fd, const QString& path, const MountInfo& mounts)
{
    const auto at = kernelPath(fd);
    if (!at)
        return std::nullopt;
    const QByteArray prefix = *at == "/" ? *at : *at + '/';
    for (const MountEntry& entry : mounts.mounts()) {
        const QByteArray point = entry.nativeMountPoint();
        if (point == *at)
            return TreeConcern{TreeConcern::Kind::mountPoint, path};
        if (point.startsWith(prefix))
            return TreeConcern{TreeConcern::Kind::holdsMount,
                               path + u'/' + QFile::decodeName(point.mid(prefix.size()))};
    }
    return std::nullopt;
}

std::expected<std::optional<TreeConcern>, int> check(int parentFd, const QByteArray& name, const QString& path,
                                                     const MountInfo& mounts, Checks checks,
                                                     const struct stat* expected)
{
    struct stat parent {};
    std::uint64_t parentMount = 0;
    if (const int error = lstatWithMount(parentFd, "", parent, parentMount); error != 0)
        return std::unexpected(error);
    TreeWalk walk(parentFd, name, path);
    const std::optional<TreeWalk::Step> top = walk.next();
    if (!top || top->error != 0)
        return std::unexpected(top ? top->error : EINVAL);
    if (expected && (top->st.st_dev != expected->st_dev || top->st.st_ino != expected->st_ino))
        return std::unexpected(ESTALE);
    const std::uint64_t topMount = top->mountId;
    const dev_t topDevice = top->st.st_dev;
    // A folder's mount id is that of the file system mounted on it; another device alone may be a
    // subvolume of the same file system, which is no mount.
    if (topMount != 0 && parentMount != 0 ? topMount != parentMount : topDevice != parent.st_dev)
        return TreeConcern{TreeConcern::Kind::mountPoint, path};
    if (!S_ISDIR(top->st.st_mode))
        return std::nullopt;

    UniqueFd held(::openat(parentFd, name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat heldSt {};
    if (!held || ::fstat(held.get(), &heldSt) != 0)
        return std::unexpected(held ? errno : (errno == ENOENT ? ESTALE : errno));
    if (heldSt.st_dev != topDevice || heldSt.st_ino != top->st.st_ino)
        return std::unexpected(ESTALE);
    if (auto inTable = mountInTable(held.get(), path, mounts))
        return inTable;
    if (!checks.access)
        return std::nullopt;

    const uid_t user = ::geteuid();
    const bool othersCount = user != 0;
    walk.descend();
    while (const std::optional<TreeWalk::Step> step = walk.next()) {
        switch (step->kind) {
        case TreeWalk::Step::Kind::Entry:
            if (step->error == ENOENT)
                break;  // gone since the listing: nothing to take along
            if (step->error != 0)
                return TreeConcern{TreeConcern::Kind::unreadable, walk.pathOf(*step)};
            if (otherMount(step->mountId, step->st.st_dev, topMount, topDevice))
                return TreeConcern{TreeConcern::Kind::holdsMount, walk.pathOf(*step)};
            if (othersCount && step->st.st_uid != user) {
                // Someone else's folder the user cannot even look into is first of all unreadable.
                const bool sealed = S_ISDIR(step->st.st_mode) &&
                                    ::faccessat(step->dirFd, step->name.constData(), R_OK | X_OK, AT_EACCESS) != 0;
                return TreeConcern{sealed ? TreeConcern::Kind::unreadable : TreeConcern::Kind::othersEntry,
                                   walk.pathOf(*step)};
            }
            if (S_ISDIR(step->st.st_mode))
                walk.descend();
            break;
        case TreeWalk::Step::Kind::Leave:
            if (step->error == ESTALE)
                return std::unexpected(ESTALE);
            if (step->error != 0 && step->error != ENOENT)
                return TreeConcern{TreeConcern::Kind::unreadable, walk.pathOf(*step)};
            break;
        case TreeWalk::Step::Kind::Aborted: return std::unexpected(ESTALE);
        }
    }
    // A mount made below a folder the walk had passed shows only in the table: read it again, so what
    // is left open is the move alone.
    return mountInTable(held.get(), path, mounts);
}

std::expected<std::optional<TreeConcern>, int> checkPath(const QString& path, const MountInfo& mounts, Checks checks)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString name = path.mid(slash + 1);
    if (!path.startsWith(u'/') || name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::unexpected(EINVAL);
    const auto parent = nativePath(slash == 0 ? QStringLiteral("/") : path.left(slash));
    if (!parent)
        return std::unexpected(EINVAL);
    // Passing through suffices, as for lstat: the parent need not be readable.
    UniqueFd parentFd(::open(parent->constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd)
        return std::unexpected(errno);
    return check(parentFd.get(), QFile::encodeName(name), path, mounts, checks);
}

}  // namespace tarnwick::TreeSafety
