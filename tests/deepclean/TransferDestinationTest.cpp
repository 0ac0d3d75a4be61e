/*
 * Checks which volumes are accepted as a transfer destination, without real disks. A FakeMountInfo
 * supplies the mount table and a temporary directory takes the place of /sys, and
 * destinationRefusal combines both with the home's path. It answers with an error key, or nullopt
 * where it has no objection; volumeFacts exposes the facts for one path.
 */
#include "QtPrinters.h"
#include "deepclean/TransferDestination.h"
#include "platform/fs/MountInfo.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnwick;

namespace {

const QString refused = QStringLiteral("deepclean.error.externalOnly");

TEST(TransferDestination, VolumeFactsDecideWhatIsExternal)
{
    test::TempHome home;
    QTemporaryDir sys;
    // Devices the system knows: the home's disk, a second internal disk, an external disk, two loop devices.
    for (const char* device : {"8:1", "8:17", "8:33", "7:0", "7:1"})
        ASSERT_TRUE(QDir().mkpath(sys.path() + QStringLiteral("/dev/block/") + QLatin1String(device)));
    // Device 7:0 gets a backing file, which is how Linux names the image behind a loop device; 7:1
    // stays without one.
    ASSERT_TRUE(QDir().mkpath(sys.path() + QStringLiteral("/dev/block/7:0/loop")));
    {
        // The inner scope closes the file, so its content is flushed before it is read.
        QFile backing(sys.path() + QStringLiteral("/dev/block/7:0/loop/backing_file"));
        ASSERT_TRUE(backing.open(QIODevice::WriteOnly));
        backing.write("/var/images/disk.img\n");
    }

    FakeMountInfo mounts;
    mounts.addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1).uuid = QStringLiteral("root-uuid");
    struct Case {
        const char* name;
        QString fsType;
        unsigned major, minor;
        bool external;
        std::optional<QString> uuid;
        std::optional<QString> expected;
    };
    // A device listed under dev/block is refused unless it is marked external or is a loop device
    // with an image. One that is not listed, such as 259:9, is accepted. Memory and overlay file
    // systems are refused by type, though their devices are not listed either.
    const std::vector<Case> cases{
        {"usb disk", QStringLiteral("ext4"), 8, 33, true, QStringLiteral("usb-uuid"), std::nullopt},
        {"second internal disk", QStringLiteral("ext4"), 8, 17, false, QStringLiteral("data-uuid"), refused},
        {"another mount of the home's file system", QStringLiteral("ext4"), 8, 17, false, QStringLiteral("root-uuid"),
         refused},
        {"device unknown to the system", QStringLiteral("ext4"), 259, 9, false, std::nullopt, std::nullopt},
        {"disk image on a loop device", QStringLiteral("ext4"), 7, 0, false, std::nullopt, std::nullopt},
        {"loop device without an image file", QStringLiteral("ext4"), 7, 1, false, std::nullopt, refused},
        {"memory", QStringLiteral("tmpfs"), 0, 40, false, std::nullopt, refused},
        {"ram disk", QStringLiteral("ramfs"), 0, 41, false, std::nullopt, refused},
        {"overlay", QStringLiteral("overlay"), 0, 42, false, std::nullopt, refused},
        {"network share", QStringLiteral("nfs4"), 0, 43, false, std::nullopt, std::nullopt},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString mountPoint = home.root() + QStringLiteral("/mnt%1").arg(index++);
        // The destination is a folder inside the mount, so its volume has to be found from a path
        // below the mount point.
        ASSERT_TRUE(QDir().mkpath(mountPoint + QStringLiteral("/folder")));
        // A copy for each row, so volumes of earlier rows do not pile up.
        FakeMountInfo table = mounts;
        auto& volume = table.addMount(mountPoint, c.fsType, c.major, c.minor);
        volume.external = c.external;
        volume.uuid = c.uuid;
        EXPECT_EQ(destinationRefusal(mountPoint + QStringLiteral("/folder"), home.home(), table, sys.path()),
                  c.expected);
    }

    // The home's own volume, a folder that is gone, and the identifier without a UUID.
    EXPECT_EQ(destinationRefusal(home.root(), home.home(), mounts, sys.path()), refused);
    // No refusal for a missing folder: nullopt does not prove that the path exists.
    EXPECT_EQ(destinationRefusal(home.root() + QStringLiteral("/gone"), home.home(), mounts, sys.path()), std::nullopt);
    FakeMountInfo plain;
    plain.addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1);
    const auto facts = volumeFacts(home.home(), plain, sys.path());
    ASSERT_TRUE(facts.has_value());
    // Without a UUID the identifier falls back to "dev:" and the device number.
    EXPECT_EQ(facts->identifier, QStringLiteral("dev:%1").arg(plain.table[0].entry.device()));
    EXPECT_EQ(facts->internal, true);
    // With an empty mount table no volume contains the home, so there are no facts at all.
    EXPECT_EQ(volumeFacts(home.home(), FakeMountInfo{}, sys.path()), std::nullopt);
}

}  // namespace
