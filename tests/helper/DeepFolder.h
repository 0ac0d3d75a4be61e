#pragma once
#include "HelperFixture.h"

#include "helper/FdOps.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace tarnwick::helper::test {

// A chain of `depth` folders "d" below `top`, root's, with a file at the bottom; made through descriptors,
// since its path is far longer than any path call takes.
inline void makeDeepFolder(const QString& top, int depth)
{
    ASSERT_TRUE(QDir().mkpath(top));
    UniqueFd fd(::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd.get(), "d", 0755), 0) << i;
        fd = UniqueFd(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd) << i;
    }
    UniqueFd file(::openat(fd.get(), "bottom", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
}

// The bottom file of such a chain, or nothing when the chain is not whole.
inline std::optional<struct stat> deepBottom(const QString& top, int depth)
{
    UniqueFd fd(::open(QFile::encodeName(top).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; fd && i < depth; ++i)
        fd = UniqueFd(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstatat(fd.get(), "bottom", &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

inline void removeDeep(const QString& path)
{
    const QFileInfo info(path);
    UniqueFd parent(::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent)
        removeTree(parent.get(), QFile::encodeName(info.fileName()), lstatPath(info.path())->st_dev);
}

}  // namespace tarnwick::helper::test
