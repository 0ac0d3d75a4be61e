#include "platform/fs/FileIdentity.h"
#include "support/LoopDisk.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

QByteArray native(const QString& path)
{
    return QFile::encodeName(path);
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// ext4 hands a freed inode number to the next file at once: device and inode then say "same" for a new file.
TEST(FileIdentity, toldApartWhenExt4ReusesTheInodeNumber)
{
    QString why;
    auto disk = LoopDisk::create(&why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    const QString file = disk->mountPoint() + QStringLiteral("/cache.bin");
    const QString folder = disk->mountPoint() + QStringLiteral("/folder");

    writeFile(file, "old");
    const auto before = fileIdentityOfPath(file);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->type, std::uint32_t(S_IFREG));
    ASSERT_TRUE(before->birth) << "ext4 records birth times";
    ASSERT_TRUE(sameFile(*before, *fileIdentityOfPath(file)));
    ASSERT_EQ(::unlink(native(file).constData()), 0);
    writeFile(file, "new text");
    const auto after = fileIdentityOfPath(file);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->inode, before->inode) << "the file system did not reuse the inode number";
    EXPECT_FALSE(sameFile(*before, *after));

    // A folder replaced by a link that got the folder's inode number: the type differs.
    ASSERT_TRUE(QDir().mkdir(folder));
    const auto folderBefore = fileIdentityOfPath(folder);
    ASSERT_TRUE(folderBefore);
    ASSERT_EQ(::rmdir(native(folder).constData()), 0);
    ASSERT_EQ(::symlink("/tmp", native(folder).constData()), 0);
    const auto link = fileIdentityOfPath(folder);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->type, std::uint32_t(S_IFLNK)) << "a final link is never followed";
    EXPECT_FALSE(sameFile(*folderBefore, *link));
}

TEST(FileIdentity, descriptorAndPathAgreeAndMissingEntriesGiveTheirErrno)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("f"));
    writeFile(file, "x");
    const int fd = ::open(native(file).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto byFd = fileIdentityOf(fd);
    const int dirFd = ::open(native(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto byName = fileIdentityAt(dirFd, "f");
    ::close(fd);
    ::close(dirFd);
    ASSERT_TRUE(byFd && byName);
    EXPECT_EQ(*byFd, *byName);
    EXPECT_EQ(fileIdentityOfPath(dir.filePath(QStringLiteral("gone"))).error(), ENOENT);
    EXPECT_EQ(fileIdentityOfPath(QString()).error(), ENOENT);

    // From an lstat: the change time stands in for the birth time it lacks.
    struct stat st {};
    ASSERT_EQ(::lstat(native(file).constData(), &st), 0);
    EXPECT_TRUE(sameFile(fileIdentityFromStat(st), *byName));
    EXPECT_TRUE(sameFile(*byName, fileIdentityFromStat(st)));
}

TEST(FileIdentity, comparisonTable)
{
    const FileStamp t1{100, 1}, t2{100, 2};
    const FileIdentity born{.device = 1, .inode = 9, .type = S_IFREG, .birth = t1, .change = t1};
    struct Case {
        const char* what;
        FileIdentity then, now;
        bool same;
    } cases[] = {
        {"same birth, changed since", born, {1, 9, S_IFREG, t1, t2}, true},
        {"other birth", born, {1, 9, S_IFREG, t2, t1}, false},
        {"other device", born, {2, 9, S_IFREG, t1, t1}, false},
        {"other inode", born, {1, 8, S_IFREG, t1, t1}, false},
        {"other type", born, {1, 9, S_IFDIR, t1, t1}, false},
        {"no birth time kept: change time decides", {1, 9, S_IFREG, {}, t1}, {1, 9, S_IFREG, {}, t1}, true},
        {"no birth time kept, changed", {1, 9, S_IFREG, {}, t1}, {1, 9, S_IFREG, {}, t2}, false},
        {"device and inode only", {1, 9}, {1, 9, S_IFREG, t1, t2}, true},
        {"device and inode only, other inode", {1, 9}, {1, 8, S_IFREG, t1, t2}, false},
        {"a time that cannot be compared", {1, 9, S_IFREG, t1, {}}, {1, 9, S_IFREG, {}, {}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sameFile(c.then, c.now), c.same) << c.what;
}

TEST(FileIdentity, stampTextRoundTripsAndRefusesMalformedText)
{
    const FileIdentity born{.type = S_IFDIR, .birth = FileStamp{-7, 999999999}};
    const QString text = identityStampText(born);
    EXPECT_EQ(text, QStringLiteral("40000:b-7.999999999"));
    EXPECT_EQ(parseIdentityStamp(text), born);
    const FileIdentity changed{.type = S_IFLNK, .change = FileStamp{5, 0}};
    EXPECT_EQ(parseIdentityStamp(identityStampText(changed)), changed);
    for (const char* bad : {"", ":b1.0", "100000", "100000:", "100000:b", "100000:b1", "100000:b.1", "100000:bx.1",
                            "100000:z1.1", "100000:b1.1000000000", "8:b1.0", "100001:b1.0", "100000:b1.0 ",
                            "100000:b99999999999999999999.0", "100000:b--1.0", "-100000:b1.0"})
        EXPECT_FALSE(parseIdentityStamp(QString::fromLatin1(bad))) << bad;
}

// A bind mount of a folder of the same file system keeps st_dev; only the mount id tells it apart.
TEST(FileIdentity, mountIdTellsABindMountApart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "bind mounts need root";
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source"));
    const QString inside = dir.filePath(QStringLiteral("data/bound"));
    ASSERT_TRUE(QDir().mkpath(source));
    ASSERT_TRUE(QDir().mkpath(inside));
    if (::mount(native(source).constData(), native(inside).constData(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mount refused: " << std::strerror(errno);
    const auto outer = mountIdAt(AT_FDCWD, native(dir.filePath(QStringLiteral("data"))).constData());
    const auto bound = mountIdAt(AT_FDCWD, native(inside).constData());
    const auto outerIdentity = fileIdentityOfPath(dir.filePath(QStringLiteral("data")));
    const auto boundIdentity = fileIdentityOfPath(inside);
    ::umount2(native(inside).constData(), MNT_DETACH);
    ASSERT_TRUE(outer && bound && outerIdentity && boundIdentity);
    EXPECT_EQ(outerIdentity->device, boundIdentity->device);
    EXPECT_NE(*outer, *bound);
    EXPECT_EQ(mountIdAt(AT_FDCWD, "/nonexistent-entry-for-test").error(), ENOENT);
}

}  // namespace
}  // namespace tarnwick::test
