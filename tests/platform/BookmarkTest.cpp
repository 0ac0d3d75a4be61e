/*
 * Checks how a recorded folder is found again after its disk has moved, and how the mount holding
 * a path is chosen. Bookmark::create turns a folder and a mount table into a byte record, and
 * Bookmark::resolve reads that record against the same table or a different one. FakeMountInfo
 * supplies the tables, so nothing is really mounted, while the folders themselves are made on disk
 * because a missing one is reported as notFound.
 */
#include "platform/fs/Bookmark.h"
#include "platform/fs/MountLookup.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnwick;

namespace {

const QString kUuid = QStringLiteral("0f3c2a1e-7d4b-4c1a-9e2f-5b6a7c8d9e0f");

TEST(Bookmark, RoundTripWithoutAVolumeUuid)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/home/user");
    ASSERT_TRUE(QDir().mkpath(folder));
    FakeMountInfo mounts;  // no mount known: the path alone is recorded

    // The path goes in with a "/./" tail and must come back as the plain folder, so it is cleaned
    // on the way.
    const auto data = Bookmark::create(folder + QStringLiteral("/./"), mounts);
    ASSERT_TRUE(data) << data.error().text.toStdString();
    const auto resolved = Bookmark::resolve(*data, mounts);
    ASSERT_TRUE(resolved) << resolved.error().text.toStdString();
    EXPECT_EQ(resolved->path, folder);
    EXPECT_FALSE(resolved->isStale);

    // Once the folder is gone, the old record no longer resolves and a new one cannot be made;
    // both report notFound.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_EQ(Bookmark::resolve(*data, mounts).error().code, Bookmark::Error::Code::notFound);
    EXPECT_EQ(Bookmark::create(folder, mounts).error().code, Bookmark::Error::Code::notFound);
}

TEST(Bookmark, FollowsTheVolumeToItsNewMountPoint)
{
    QTemporaryDir dir;
    const QString first = dir.path() + QStringLiteral("/mnt/disk");
    const QString second = dir.path() + QStringLiteral("/media/disk");
    ASSERT_TRUE(QDir().mkpath(first + QStringLiteral("/Users/u")));
    ASSERT_TRUE(QDir().mkpath(second + QStringLiteral("/Users/u")));

    FakeMountInfo before;
    // The root mount contains the folder too, but the disk's mount point is the longer match, so
    // the record has to carry the disk's UUID and not root-uuid.
    before.addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1).uuid = QStringLiteral("root-uuid");
    before.addMount(first, QStringLiteral("ext4"), 8, 17).uuid = kUuid;
    const auto data = Bookmark::create(first + QStringLiteral("/Users/u"), before);
    ASSERT_TRUE(data);

    // Same place: not stale.
    const auto same = Bookmark::resolve(*data, before);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->path, first + QStringLiteral("/Users/u"));
    EXPECT_FALSE(same->isStale);

    // Mounted elsewhere: found there, and stale so a new bookmark is made.
    FakeMountInfo after;
    after.addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1).uuid = QStringLiteral("root-uuid");
    // The device number changed from 8:17 to 8:33 and the UUID is in capitals. The volume must
    // still be recognised, so the match rests on the UUID without regard to case.
    after.addMount(second, QStringLiteral("ext4"), 8, 33).uuid = kUuid.toUpper();
    const auto moved = Bookmark::resolve(*data, after);
    ASSERT_TRUE(moved) << moved.error().text.toStdString();
    EXPECT_EQ(moved->path, second + QStringLiteral("/Users/u"));
    EXPECT_TRUE(moved->isStale);

    // Mounted again elsewhere as well, listed first: still found where it was.
    FakeMountInfo twice;
    twice.addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1).uuid = QStringLiteral("root-uuid");
    // Both mounts carry the recorded UUID. Taking the first match would give the second folder and
    // a stale result, so the recorded place has to be preferred while it is still valid.
    twice.addMount(second, QStringLiteral("ext4"), 8, 17).uuid = kUuid;
    twice.addMount(first, QStringLiteral("ext4"), 8, 17).uuid = kUuid;
    const auto both = Bookmark::resolve(*data, twice);
    ASSERT_TRUE(both) << both.error().text.toStdString();
    EXPECT_EQ(both->path, first + QStringLiteral("/Users/u"));
    EXPECT_FALSE(both->isStale);

    // Not mounted at all: the old path is not taken for it, even though a folder is there.
    FakeMountInfo gone;
    gone.addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1).uuid = QStringLiteral("root-uuid");
    // A separate code from notFound, so a caller can tell an absent disk from a deleted folder.
    EXPECT_EQ(Bookmark::resolve(*data, gone).error().code, Bookmark::Error::Code::notMounted);

    // A bind mount of a sub-folder does not stand for the volume.
    FakeMountInfo bind;
    auto& bound = bind.addMount(second, QStringLiteral("ext4"), 8, 33);
    bound.uuid = kUuid;
    // This mount shows just the /Users subtree, so the volume's Users/u would appear as /u below
    // it. Joining the mount point with Users/u would name a different folder, and one that does
    // exist here, so an existence check alone would not notice.
    bound.entry.root = QStringLiteral("/Users");
    EXPECT_FALSE(Bookmark::resolve(*data, bind));
}

TEST(Bookmark, RejectsMalformedRecords)
{
    QTemporaryDir dir;
    FakeMountInfo mounts;
    // The volume the records name is mounted, so a refusal below cannot be put down to an absent
    // disk.
    mounts.addMount(dir.path()).uuid = kUuid;
    const auto record = [](QJsonObject object) { return QJsonDocument(object).toJson(); };
    // The cases run from data that is no JSON object, through a path that is relative or a number,
    // to a faulty volume part. "../escape" and "/abs" matter most: joined to a mount point, they
    // could lead out of the volume.
    const QByteArray cases[] = {
        "",
        "not json",
        "[]",
        record({{"path", "relative/path"}}),
        record({{"path", 3}}),
        record({{"path", dir.path()}, {"volumeUUID", kUuid}}),  // no path within the volume
        record({{"path", dir.path()}, {"volumeUUID", kUuid}, {"pathInVolume", "../escape"}}),
        record({{"path", dir.path()}, {"volumeUUID", kUuid}, {"pathInVolume", "/abs"}}),
        record({{"path", dir.path()}, {"volumeUUID", ""}, {"pathInVolume", ""}}),
    };
    for (const QByteArray& data : cases) {
        const auto resolved = Bookmark::resolve(data, mounts);
        ASSERT_FALSE(resolved) << data.toStdString();
        EXPECT_EQ(resolved.error().code, Bookmark::Error::Code::unreadable) << data.toStdString();
    }
    // A complete record with the same path and UUID resolves, which shows that the refusals above
    // come from the fields and not from the mount table.
    EXPECT_TRUE(Bookmark::resolve(record({{"path", dir.path()}, {"volumeUUID", kUuid}, {"pathInVolume", ""}}), mounts));
}

TEST(Bookmark, AccessNeedsAListableFolder)
{
    QTemporaryDir dir;
    EXPECT_TRUE(Bookmark::startAccessing(dir.path()));
    EXPECT_FALSE(Bookmark::startAccessing(dir.path() + QStringLiteral("/missing")));
    QFile file(dir.path() + QStringLiteral("/file"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The file exists and can be opened, so existence alone must not be enough.
    EXPECT_FALSE(Bookmark::startAccessing(file.fileName()));
}

// Two mounts share /media/disk, and the later one in the table is the visible one, hence vfat over
// ext4.
TEST(MountLookup, LongestMountPointWinsAndLaterStackedMountsHide)
{
    FakeMountInfo mounts;
    mounts.addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1);
    mounts.addMount(QStringLiteral("/media/disk"), QStringLiteral("ext4"), 8, 17);
    mounts.addMount(QStringLiteral("/media/disk"), QStringLiteral("vfat"), 8, 33);
    mounts.addMount(QStringLiteral("/media/disk2"), QStringLiteral("ext4"), 8, 49);

    EXPECT_EQ(mountContaining(mounts, QStringLiteral("/media/disk/a"))->fsType, QStringLiteral("vfat"));
    EXPECT_EQ(mountContaining(mounts, QStringLiteral("/media/disk"))->fsType, QStringLiteral("vfat"));
    EXPECT_EQ(mountContaining(mounts, QStringLiteral("/media/disk2/x"))->minor, 49u);
    // /media/diskette begins with the same letters as /media/disk but is not below it. The
    // comparison has to stop at a path separator, so this path falls to the root mount.
    EXPECT_EQ(mountContaining(mounts, QStringLiteral("/media/diskette"))->mountPoint, QStringLiteral("/"));
    // With no mounts listed there is no root to fall back on either, so the answer is empty.
    EXPECT_EQ(mountContaining(FakeMountInfo(), QStringLiteral("/x")), std::nullopt);
}

}  // namespace
