#include "platform/fs/MountInfo.h"
#include "platform/fs/MountLookup.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace tarnwick;

namespace {

const QByteArray kMountInfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
    "30 28 259:1 / /boot/efi rw,relatime shared:2 - vfat /dev/nvme0n1p1 rw,fmask=0077\n"
    "31 28 0:30 / /tmp rw,nosuid,nodev shared:3 - tmpfs tmpfs rw\n"
    "40 28 8:17 / /media/alice/My\\040Disk ro,nosuid,nodev,relatime shared:20 master:1 - exfat /dev/sdb1 rw,uid=1000\n"
    "41 28 0:50 / /mnt/share rw,relatime shared:21 - cifs //server/share rw,vers=3.1.1\n"
    "42 28 0:51 / /home/alice/remote rw,nosuid,nodev,relatime shared:22 - fuse.sshfs alice@host: rw,user_id=1000\n"
    "43 28 8:33 /sub /srv/data rw,relatime - ext4 /dev/sdc1 rw\n"
    "44 28 8:49 / /srv/data rw,relatime - xfs /dev/sdd1 rw\n"
    "45 28 8:1 / /efi rw - vfat /dev/sda1 rw\n"
    "garbage line\n"
    "46 28 x:y / /bad rw - ext4 /dev/sde1 rw\n";

TEST(MountInfo, parsesFieldsAndDecodesEscapes)
{
    const auto entries = MountInfo::parse(kMountInfo);
    ASSERT_EQ(entries.size(), 10u);
    const MountEntry& disk = entries[4];
    EXPECT_EQ(disk.mountId, 40);
    EXPECT_EQ(disk.parentId, 28);
    EXPECT_EQ(disk.major, 8u);
    EXPECT_EQ(disk.minor, 17u);
    EXPECT_EQ(disk.mountPoint, "/media/alice/My Disk");
    EXPECT_EQ(disk.fsType, "exfat");
    EXPECT_EQ(disk.source, "/dev/sdb1");
    EXPECT_TRUE(disk.readOnly());  // from the mount's own options, not the super block's
    EXPECT_TRUE(disk.isBlockDevice());
    EXPECT_EQ(disk.superOptions, QStringList({"rw", "uid=1000"}));
    EXPECT_EQ(disk.device(), std::int64_t(makedev(8, 17)));
    EXPECT_FALSE(entries[1].readOnly());
    EXPECT_EQ(entries[7].root, "/sub");
    EXPECT_FALSE(entries[3].isBlockDevice());  // tmpfs
    EXPECT_FALSE(entries[6].isBlockDevice());  // a user's FUSE mount
}

TEST(MountInfo, volumesAreBlockDeviceMountsOtherThanRootAndBoot)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/mountinfo";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kMountInfo);
    file.close();
    const SystemMountInfo mounts(path, dir.path() + "/dev/disk", dir.path() + "/sys");

    QStringList points;
    for (const MountEntry& e : mounts.volumes())
        points << e.mountPoint + u'=' + e.source;
    // The later mount on /srv/data hides the earlier one.
    EXPECT_EQ(points, QStringList({"/media/alice/My Disk=/dev/sdb1", "/srv/data=/dev/sdd1"}));

    ASSERT_TRUE(mounts.mountAt("/srv/data"));
    EXPECT_EQ(mounts.mountAt("/srv/data")->fsType, "xfs");
    EXPECT_FALSE(mounts.mountAt("/srv"));
    EXPECT_FALSE(mounts.mountAt("/media/alice/My\\040Disk"));
}

// The parsed lines of a mount table, as a table to look things up in.
FakeMountInfo tableOf(const QByteArray& text)
{
    FakeMountInfo mounts;
    for (const MountEntry& e : MountInfo::parse(text))
        mounts.table.push_back({e, std::nullopt, std::nullopt, false});
    return mounts;
}

// What a path can reach is the top of what is mounted there: a mount stacked at the same point, or at a
// folder above, hides the one below it and every mount beneath that one.
TEST(MountInfo, stackedMountsHideTheOnesBelow)
{
    const QByteArray table = "28 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
                             // A USB disk with a tmpfs stacked on it.
                             "50 28 8:17 / /media/usb rw - ext4 /dev/sdb1 rw\n"
                             "51 50 0:60 / /media/usb rw - tmpfs tmpfs rw\n"
                             // A disk, a disk mounted inside it, and later a tmpfs over a folder above both.
                             "52 28 8:33 / /media/alice/disk rw - ext4 /dev/sdc1 rw\n"
                             "54 52 8:49 / /media/alice/disk/inner rw - ext4 /dev/sdd1 rw\n"
                             "53 28 0:61 / /media/alice rw - tmpfs tmpfs rw\n"
                             // A mount whose point only begins with the same letters as another's hides nothing.
                             "55 28 8:65 / /srv/data rw - ext4 /dev/sde1 rw\n"
                             "56 28 8:81 / /srv/da rw - ext4 /dev/sdf1 rw\n"
                             // Propagation put a mount beneath one already there: the upper one is listed first.
                             "60 61 8:97 / /mnt/x rw - ext4 /dev/sdg1 rw\n"
                             "61 28 0:62 / /mnt/x rw - tmpfs tmpfs rw\n"
                             // Parents that loop, as no kernel writes them, still give an answer.
                             "70 71 8:113 / /loop/a rw - ext4 /dev/sdh1 rw\n"
                             "71 70 8:114 / /loop/b rw - ext4 /dev/sdh2 rw\n";
    const FakeMountInfo mounts = tableOf(table);

    QStringList visible;
    for (const MountEntry& e : mounts.visibleMounts())
        visible << QString::number(e.mountId);
    EXPECT_EQ(visible, QStringList({"28", "51", "53", "55", "56", "60", "70", "71"}));

    QStringList volumes;
    for (const MountEntry& e : mounts.volumes())
        volumes << e.source;
    EXPECT_EQ(volumes, QStringList({"/dev/sde1", "/dev/sdf1", "/dev/sdg1", "/dev/sdh1", "/dev/sdh2"}));

    const struct {
        const char* path;
        const char* mountAt;      // "" when nothing visible is mounted exactly there
        const char* containedBy;  // the source of the mount that holds the path
    } cases[] = {
        {"/media/usb", "tmpfs", "tmpfs"},           {"/media/alice/disk", "", "tmpfs"},
        {"/media/alice/disk/inner/f", "", "tmpfs"}, {"/srv/data/f", "", "/dev/sde1"},
        {"/srv/da", "/dev/sdf1", "/dev/sdf1"},      {"/mnt/x/f", "", "/dev/sdg1"},
        {"/mnt/x", "/dev/sdg1", "/dev/sdg1"},
    };
    for (const auto& c : cases) {
        const auto at = mounts.mountAt(QString::fromLatin1(c.path));
        EXPECT_EQ(at ? at->source : QString(), QString::fromLatin1(c.mountAt)) << c.path;
        const auto holder = mountContaining(mounts, QString::fromLatin1(c.path));
        EXPECT_EQ(holder ? holder->source : QString(), QString::fromLatin1(c.containedBy)) << c.path;
    }
}

// Deep mount points (a hostile or broken table) are answered at once: the folders above a point are
// found in one walk along it, not one look-up of a copied text each.
TEST(MountInfo, deepMountPointsAreAnsweredAtOnce)
{
    QByteArray deep;
    for (int i = 0; i < 60000; ++i)
        deep += "/d";
    const QByteArray table = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "2 1 8:2 / " +
                             deep +
                             " rw - ext4 /dev/sdb1 rw\n"
                             "3 1 8:3 / " +
                             deep +
                             "/e rw - ext4 /dev/sdc1 rw\n"
                             "4 1 8:4 / " +
                             deep + "x rw - ext4 /dev/sdd1 rw\n";
    const FakeMountInfo mounts = tableOf(table);
    QElapsedTimer timer;
    timer.start();
    QStringList visible;
    for (const MountEntry& e : mounts.visibleMounts())
        visible << QString::number(e.mountId);
    EXPECT_LT(timer.elapsed(), 2000);
    // The one beside it and below it is covered; a point that only begins with the same letters is not.
    EXPECT_EQ(visible, QStringList({"1", "2", "4"}));
}

// A mount point that is not valid UTF-8 keeps its bytes; its lossy text names another folder, so no
// text path finds it and it is no volume.
TEST(MountInfo, mountPointsThatAreNotTextKeepTheirBytes)
{
    const QByteArray raw = "/media/\xff\xfe disk";
    const QByteArray table = "28 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
                             "40 28 8:17 / /media/\xff\xfe\\040disk rw - ext4 /dev/sdb1 rw\n"
                             // What the lossy text of that point would name, as a real folder's bytes.
                             "41 28 8:33 / /media/\xef\xbf\xbd\xef\xbf\xbd\\040disk rw - ext4 /dev/sdc1 rw\n";
    const auto entries = MountInfo::parse(table);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries[1].mountPointIsText());
    EXPECT_EQ(entries[1].rawMountPoint, raw);
    EXPECT_EQ(entries[1].nativeMountPoint(), raw);
    EXPECT_TRUE(entries[2].mountPointIsText());
    EXPECT_EQ(entries[2].nativeMountPoint(), QByteArray("/media/\xef\xbf\xbd\xef\xbf\xbd disk"));

    const FakeMountInfo mounts = tableOf(table);
    const QString lossy = QFile::decodeName(raw);
    ASSERT_TRUE(mounts.mountAt(lossy));
    EXPECT_EQ(mounts.mountAt(lossy)->source, "/dev/sdc1");
    EXPECT_EQ(mountContaining(mounts, lossy + "/f")->source, "/dev/sdc1");
    QStringList volumes;
    for (const MountEntry& e : mounts.volumes())
        volumes << e.source;
    EXPECT_EQ(volumes, QStringList{"/dev/sdc1"});
}

TEST(MountInfo, labelUuidAndExternalComeFromDevAndSys)
{
    QTemporaryDir dir;
    const QString root = dir.path();
    const QString mountinfo = root + "/mountinfo";
    QFile file(mountinfo);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kMountInfo);
    file.close();
    // sysfs: sdb is a USB disk, sdd a fixed one flagged not removable.
    const QString usbDisk = root + "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/host6/block/sdb";
    const QString fixedDisk = root + "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/block/sdd";
    QDir().mkpath(usbDisk + "/sdb1");
    QDir().mkpath(fixedDisk + "/sdd1");
    QFile removable(fixedDisk + "/removable");
    ASSERT_TRUE(removable.open(QIODevice::WriteOnly));
    removable.write("0\n");
    removable.close();
    QDir().mkpath(root + "/sys/dev/block");
    QFile::link("../../devices/pci0000:00/0000:00:14.0/usb2/2-1/host6/block/sdb/sdb1", root + "/sys/dev/block/8:17");
    QFile::link("../../devices/pci0000:00/0000:00:17.0/ata1/host0/block/sdd/sdd1", root + "/sys/dev/block/8:49");
    QDir().mkpath(root + "/dev/disk/by-label");
    QDir().mkpath(root + "/dev/disk/by-uuid");
    QFile::link("../../sdb1", root + "/dev/disk/by-label/My\\x20Disk");
    QFile::link("../../sdd1", root + "/dev/disk/by-label/data");
    QFile::link("../../sdb1", root + "/dev/disk/by-uuid/1234-ABCD");

    const SystemMountInfo mounts(mountinfo, root + "/dev/disk", root + "/sys");
    const auto disk = mounts.mountAt("/media/alice/My Disk");
    const auto data = mounts.mountAt("/srv/data");
    ASSERT_TRUE(disk && data);
    EXPECT_EQ(mounts.label(*disk), "My Disk");
    EXPECT_EQ(mounts.uuid(*disk), "1234-ABCD");
    EXPECT_TRUE(mounts.isExternal(*disk));
    EXPECT_EQ(mounts.label(*data), "data");
    EXPECT_FALSE(mounts.uuid(*data));
    EXPECT_FALSE(mounts.isExternal(*data));
    EXPECT_FALSE(mounts.label(*mounts.mountAt("/tmp")));
}

TEST(MountInfo, theRealTableHasTheRootMount)
{
    const auto root = MountInfo::system()->mountAt("/");
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->fsType.isEmpty());
}

TEST(MountInfo, networkTypesAreNamed)
{
    for (const char* type :
         {"nfs", "nfs4", "cifs", "smb3", "smbfs", "afpfs", "webdav", "autofs", "cddafs", "fuse.sshfs"})
        EXPECT_TRUE(MountInfo::isNetworkFileSystem(type)) << type;
    for (const char* type : {"ext4", "vfat", "exfat", "xfs", "btrfs", "ntfs3"})
        EXPECT_FALSE(MountInfo::isNetworkFileSystem(type)) << type;
}

TEST(MountInfo, aFakeTableDeclaresATemporaryFolderAVolume)
{
    QTemporaryDir dir;
    FakeMountInfo mounts;
    auto& volume = mounts.addMount(dir.path(), "exfat");
    volume.label = "Stick";
    volume.external = true;
    const auto found = mounts.mountAt(dir.path());
    ASSERT_TRUE(found);
    EXPECT_EQ(mounts.label(*found), "Stick");
    EXPECT_TRUE(mounts.isExternal(*found));
    EXPECT_EQ(mounts.volumes().size(), 1u);
}

}  // namespace
