#include "platform/fs/DirWalker.h"
#include "support/DeepTree.h"
#include "support/RunAsUnprivileged.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;

TEST(DirWalkerListNames, NamesInByteOrderWithoutFollowingLinks)
{
    QTemporaryDir temp;
    const QString root = temp.path() + "/root";
    // QTemporaryDir cannot remove a name that does not decode.
    const auto removeRoot = qScopeGuard([&] { test::removeTree(root); });
    QDir().mkpath(root + "/b");
    QDir().mkpath(root + "/.hidden");
    QFile(root + "/a").open(QIODevice::WriteOnly);
    QFile(root + "/Line\nFeed").open(QIODevice::WriteOnly);
    ASSERT_EQ(::symlink("/nonexistent", QFile::encodeName(root + "/dangling").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(root).constData(), QFile::encodeName(temp.path() + "/link").constData()), 0);
    const int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const int raw = ::openat(fd, "bad\xff", O_CREAT | O_WRONLY, 0644);  // no text names it
    ASSERT_GE(raw, 0);
    ::close(raw);
    ::close(fd);

    EXPECT_EQ(DirWalker::listNames(root), QStringList({".hidden", "Line\nFeed", "a", "b", "dangling"}));
    EXPECT_EQ(DirWalker::listNames(root, {.skipHidden = true}), QStringList({"Line\nFeed", "a", "b", "dangling"}));
    EXPECT_EQ(DirWalker::listNames(temp.path() + "/link"), std::nullopt);
    EXPECT_EQ(DirWalker::listNames(root + "/a"), std::nullopt);
    EXPECT_EQ(DirWalker::listNames(root + "/absent"), std::nullopt);
}
