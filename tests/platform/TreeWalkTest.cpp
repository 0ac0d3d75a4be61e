#include "platform/fs/TreeWalk.h"
#include "support/DeepTree.h"
#include "support/LoopDisk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

void write(const QString& path)
{
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

// The removal takes the entry and what lies below it, never what a link names, also beyond PATH_MAX.
TEST(TreeWalkRemoveTree, RemovesBelowWithoutFollowingLinks)
{
    QTemporaryDir temp;
    const QString base = temp.path();
    write(base + "/outside/keep");
    write(base + "/file");
    write(base + "/tree/a/b/c");
    write(base + "/tree/d");
    ASSERT_EQ(::symlink(QFile::encodeName(base + "/outside").constData(),
                        QFile::encodeName(base + "/tree/a/tolink").constData()),
              0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(base + "/tree/fifo").constData(), 0600), 0);
    ASSERT_EQ(
        ::symlink(QFile::encodeName(base + "/outside").constData(), QFile::encodeName(base + "/link").constData()), 0);
    ASSERT_TRUE(QDir().mkpath(base + "/deep"));
    ASSERT_TRUE(test::makeDeepChain(base + "/deep", 400, QStringLiteral("level-of-a-deep-chain"), "leaf"));

    struct Case {
        const char* name;
        int error;
    };
    const Case cases[] = {{"file", 0}, {"tree", 0}, {"link", 0}, {"deep", 0}, {"missing", ENOENT}};
    const int dirFd = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(dirFd, &st), 0);
    for (const Case& c : cases) {
        EXPECT_EQ(removeTree(dirFd, c.name, st.st_dev), c.error) << c.name;
        EXPECT_FALSE(exists(base + u'/' + QLatin1String(c.name))) << c.name;
    }
    ::close(dirFd);
    EXPECT_TRUE(exists(base + "/outside/keep"));
}

// A file system mounted inside the tree is not entered: its folder and everything above it stay.
TEST(TreeWalkRemoveTree, StopsAtAnotherDevice)
{
    QString why;
    test::LoopDisk::Options options;
    options.sizeBytes = 16LL << 20;
    QTemporaryDir temp;
    write(temp.path() + "/tree/mnt/.keep");
    write(temp.path() + "/tree/plain");
    auto disk = test::LoopDisk::create(options, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    ASSERT_TRUE(disk->unmount());
    ASSERT_TRUE(disk->mountAgain(temp.path() + "/tree/mnt"));
    write(temp.path() + "/tree/mnt/onDisk");

    const int dirFd = ::open(QFile::encodeName(temp.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(dirFd, &st), 0);
    EXPECT_EQ(removeTree(dirFd, "tree", st.st_dev), EXDEV);
    ::close(dirFd);
    EXPECT_TRUE(exists(temp.path() + "/tree/mnt/onDisk"));
    EXPECT_FALSE(exists(temp.path() + "/tree/plain"));
}

}  // namespace
}  // namespace tarnwick
