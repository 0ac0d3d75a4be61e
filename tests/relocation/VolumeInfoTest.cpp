/*
 * Checks what VolumeInfo reports about real file systems made in loop-mounted images, and which
 * file system types may hold a relocation. The fixture mounts an image and describes it in a
 * DeclaredMountInfo; a test then changes the declaration or the disk and asks VolumeInfo again, so
 * each answer can be traced to one of the two. Two further tests need no fixture: one runs a table
 * of type names through the relocation rules, the other makes its own images to see how their
 * formats are named.
 */
#include "relocation/VolumeInfo.h"

#include "support/LoopDisk.h"
#include "relocation/RelocationFixtures.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <iostream>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

const QString kUuid = QStringLiteral("5EC0DD00-D15C-4000-8000-00000000B0B1");

// Holds one mounted image and its declaration. A skip in SetUp() also skips the test body, so the
// tests use disk_ without a null check. GoogleTest builds a new fixture for each test, so edits to
// mounts_ don't leak into the next one.
class VolumeInfoOnDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        QString why;
        disk_ = LoopDisk::create({.sizeBytes = 32LL << 20, .uuid = kUuid, .label = QStringLiteral("TWDATA")}, &why);
        if (!disk_)
            GTEST_SKIP() << why.toStdString();
        mounts_.mountPoint = disk_->mountPoint();
        mounts_.declaredUuid = disk_->uuid();
        mounts_.declaredLabel = disk_->label();
    }
    std::unique_ptr<LoopDisk> disk_;
    DeclaredMountInfo mounts_;
};

TEST_F(VolumeInfoOnDisk, FactsOfAPathOnTheImageAndOfALinkIntoItFromAnotherFileSystem)
{
    const QString folder = disk_->mountPoint() + QStringLiteral("/data/inner");
    ASSERT_TRUE(QDir().mkpath(folder));
    const auto facts = VolumeInfo::info(folder, mounts_);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->fileSystem, QStringLiteral("EXT4"));
    EXPECT_EQ(facts->mountURL, disk_->mountPoint());
    EXPECT_EQ(facts->uuid, disk_->uuid());
    EXPECT_TRUE(facts->isExternal);
    EXPECT_EQ(facts->name, QStringLiteral("TWDATA"));
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(QFile::encodeName(folder).constData(), &vfs), 0);
    // Free space is the block count open to unprivileged users times the fragment size: 5000
    // blocks of 4096 bytes would give 20480000. Using f_bfree would also count blocks reserved for
    // root.
    EXPECT_EQ(facts->availableBytes, qint64(vfs.f_bavail) * qint64(vfs.f_frsize));
    EXPECT_GT(facts->availableBytes, 0);

    QTemporaryDir elsewhere;
    const QString link = elsewhere.filePath(QStringLiteral("to-disk"));
    // The link lies on another file system, so equal facts show that the path is resolved before
    // its volume is looked up.
    ASSERT_EQ(::symlink(QFile::encodeName(folder).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_EQ(VolumeInfo::info(link, mounts_), facts);
    const auto local = VolumeInfo::info(elsewhere.path(), mounts_);
    ASSERT_TRUE(local);
    EXPECT_NE(local->mountURL, disk_->mountPoint());

    // A path that doesn't exist yields no facts, even though its parent is on a mounted disk; the
    // next check has the parent missing too.
    EXPECT_FALSE(VolumeInfo::info(disk_->mountPoint() + QStringLiteral("/missing"), mounts_));
    EXPECT_FALSE(VolumeInfo::info(elsewhere.filePath(QStringLiteral("missing/deeper")), mounts_));
}

TEST_F(VolumeInfoOnDisk, NameFallsBackToTheMountPointAndExternalNeedsTheFlag)
{
    mounts_.declaredLabel.reset();
    mounts_.declaredExternal = false;
    const auto facts = VolumeInfo::info(disk_->mountPoint(), mounts_);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->name, QStringLiteral("mnt"));
    EXPECT_FALSE(facts->isExternal);
}

TEST_F(VolumeInfoOnDisk, UuidFindsTheMountInAnyCaseUntilItIsHiddenOrGone)
{
    EXPECT_EQ(VolumeInfo::mountURLForVolumeUUID(kUuid, mounts_), disk_->mountPoint());
    EXPECT_EQ(VolumeInfo::mountURLForVolumeUUID(kUuid.toLower(), mounts_), disk_->mountPoint());
    EXPECT_FALSE(VolumeInfo::mountURLForVolumeUUID(QStringLiteral("5EC0DD00-D15C-4000-8000-00000000B0B2"), mounts_));

    // Only the copy gets the hiding option, so mounts_ still describes a visible disk for the
    // check after the unmount.
    DeclaredMountInfo hidden = mounts_;
    hidden.extraOptions = {QStringLiteral("x-gvfs-hide")};
    EXPECT_FALSE(VolumeInfo::mountURLForVolumeUUID(kUuid, hidden));

    ASSERT_TRUE(disk_->unmount(true));
    // The declaration is the same as in the first lookup, so the empty answer comes from the
    // unmount alone.
    EXPECT_FALSE(VolumeInfo::mountURLForVolumeUUID(kUuid, mounts_));
}

TEST_F(VolumeInfoOnDisk, TwoReadingsWithDifferentFreeSpaceAreUnequal)
{
    const auto before = VolumeInfo::info(disk_->mountPoint(), mounts_);
    QFile file(disk_->mountPoint() + QStringLiteral("/filler"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(QByteArray(4 << 20, 'f')), 4 << 20);
    // flush() hands Qt's buffer to the kernel and fsync() forces it to the disk, so the 4 MiB are
    // in place before the second reading.
    file.flush();
    ASSERT_EQ(::fsync(file.handle()), 0);
    const auto after = VolumeInfo::info(disk_->mountPoint(), mounts_);
    ASSERT_TRUE(before && after);
    EXPECT_LT(after->availableBytes, before->availableBytes);
    EXPECT_NE(*before, *after);
    VolumeInfo same = *after;
    EXPECT_EQ(same, *after);
}

TEST_F(VolumeInfoOnDisk, WithoutAMountEntryTheMountPointIsWhereTheDeviceChanges)
{
    const QString folder = disk_->mountPoint() + QStringLiteral("/a/b");
    ASSERT_TRUE(QDir().mkpath(folder));
    // With no entry to consult, the mount point has to come from walking up from a/b to where the
    // device changes. What only an entry can tell stays at its default: no UUID, not external, and
    // zero bytes available although the disk has room.
    const FakeMountInfo empty;
    const auto facts = VolumeInfo::info(folder, empty);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->mountURL, disk_->mountPoint());
    EXPECT_FALSE(facts->uuid);
    EXPECT_FALSE(facts->isExternal);
    EXPECT_EQ(facts->availableBytes, 0);
    EXPECT_EQ(facts->name, QStringLiteral("mnt"));
}

TEST(RelocatableFileSystem, LinuxRuleKeepsLinksAndModesAndTheMacRuleStaysLiteral)
{
    struct Case {
        const char* type;
        bool mac;
        bool linux;
    };
    // The match is case-sensitive: "EXT4" passes the Linux rule while "ext4" fails both, as does
    // an empty type.
    const Case cases[] = {
        {"APFS", true, false},  {"HFS", true, false},    {"EXT4", false, true},   {"EXT3", false, true},
        {"EXT2", false, true},  {"XFS", false, true},    {"BTRFS", false, true},  {"F2FS", false, true},
        {"VFAT", false, false}, {"EXFAT", false, false}, {"NTFS", false, false},  {"FUSEBLK", false, false},
        {"NFS4", false, false}, {"CIFS", false, false},  {"TMPFS", false, false}, {"ext4", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        const QString type = QString::fromLatin1(c.type);
        EXPECT_EQ(isMacRelocatableFileSystem(type), c.mac) << c.type;
        EXPECT_EQ(isLinuxRelocatableFileSystem(type), c.linux) << c.type;
        // The general rule has to agree with the Linux one, so APFS is refused here although the
        // Mac rule accepts it.
        EXPECT_EQ(isRelocatableFileSystem(type), c.linux) << c.type;
    }
}

// The disks people plug in are named by their format, whichever driver serves them (a FUSE driver's mount is of
// type fuseblk or fuse.<driver>), and none of them can take a relocation.
TEST(VolumeInfoFormats, AStickIsNamedByItsFormatNotByItsDriver)
{
    for (const char* format : {"exfat", "ntfs", "vfat"}) {
        SCOPED_TRACE(format);
        QString why;
        auto disk = LoopDisk::create({.sizeBytes = 32LL << 20, .fileSystem = QString::fromLatin1(format)}, &why);
        if (!disk) {
            std::cout << "skipped " << format << ": " << why.toStdString() << "\n";
            // Goes on to the next format; GTEST_SKIP() would return from the test and leave the
            // remaining formats unchecked.
            continue;
        }
        DeclaredMountInfo mounts;
        mounts.mountPoint = disk->mountPoint();
        const auto facts = VolumeInfo::info(disk->mountPoint(), mounts);
        ASSERT_TRUE(facts);
        EXPECT_EQ(facts->fileSystem, QString::fromLatin1(format).toUpper());
        EXPECT_FALSE(isRelocatableFileSystem(facts->fileSystem));
    }
}

}  // namespace
}  // namespace tarnwick::test
