#include "platform/fs/VolumeFormat.h"

#include "support/FileFixtures.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

QString tool(const QString& name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty()
               ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
               : found;
}

// The first sector of each format as its own mkfs writes it, onto an image file (no device, no root).
TEST(VolumeFormat, BootSectorsOfRealImagesAreRecognised)
{
    const struct {
        const char* mkfs;
        QStringList args;
        const char* format;
    } rows[] = {
        {"mkfs.exfat", {}, "exfat"},
        {"mkfs.ntfs", {QStringLiteral("-F"), QStringLiteral("-Q")}, "ntfs"},
        {"mkfs.vfat", {}, "vfat"},
        {"mkfs.vfat", {QStringLiteral("-F"), QStringLiteral("32")}, "vfat"},
        {"mkfs.ext4", {QStringLiteral("-q"), QStringLiteral("-F")}, ""},
    };
    QTemporaryDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mkfs + (u' ' + row.args.join(u' ')).toStdString());
        const QString mkfs = tool(QString::fromLatin1(row.mkfs));
        if (mkfs.isEmpty())
            GTEST_SKIP() << row.mkfs << " is missing";
        const QString image = dir.filePath(QStringLiteral("disk.img"));
        QFile::remove(image);
        QFile file(image);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.resize(64LL << 20));
        file.close();
        QProcess made;
        made.start(mkfs, QStringList(row.args) << image);
        ASSERT_TRUE(made.waitForFinished(60000) && made.exitCode() == 0) << made.readAllStandardError().toStdString();
        EXPECT_EQ(formatFromBootSector(test::contentOf(image).left(512)), QString::fromLatin1(row.format));
    }
    EXPECT_EQ(formatFromBootSector(QByteArray(100, 'x')), QString());
}

// The format of a mount: the kernel's type where it names one, else what udev recorded for the device a FUSE
// driver serves, else the driver's subtype.
TEST(VolumeFormat, AMountIsNamedByItsFormat)
{
    QTemporaryDir udev;
    test::writeFileAt(udev.filePath(QStringLiteral("b7:5")),
                      "S:disk/by-label/STICK\nE:ID_FS_TYPE=exfat\nE:ID_FS_LABEL=STICK\n");
    const auto mount = [](const char* type, unsigned major, unsigned minor, const char* source) {
        MountEntry entry;
        entry.fsType = QString::fromLatin1(type);
        entry.major = major;
        entry.minor = minor;
        entry.source = QString::fromLatin1(source);
        return entry;
    };
    const struct {
        MountEntry entry;
        const char* format;
    } rows[] = {
        {mount("ext4", 8, 1, "/dev/sda1"), "ext4"},
        {mount("msdos", 8, 17, "/dev/sdb1"), "vfat"},
        {mount("ntfs3", 8, 17, "/dev/sdb1"), "ntfs"},
        {mount("fuseblk", 7, 5, "/dev/loop5"), "exfat"},
        // udev knows nothing of it, and its device node is not the mount's device: nothing is guessed.
        {mount("fuseblk", 7, 6, "/dev/null"), ""},
        {mount("fuse.fusefat", 0, 44, "fusefat"), "vfat"},
        {mount("fuse.sshfs", 0, 45, "host:/x"), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry.fsType.toStdString() + ' ' + row.entry.source.toStdString());
        EXPECT_EQ(volumeFormat(row.entry, udev.path()), QString::fromLatin1(row.format));
    }
    EXPECT_EQ(formatDisplayName(QStringLiteral("vfat")), QStringLiteral("FAT"));
    EXPECT_EQ(formatDisplayName(QStringLiteral("exfat")), QStringLiteral("exFAT"));
    EXPECT_EQ(formatDisplayName(QStringLiteral("ext4")), QStringLiteral("ext4"));
}

TEST(VolumeFormat, NamesForStrictDisks)
{
    const struct {
        const char16_t* name;
        bool asciiOnly;
        const char16_t* strict;
    } rows[] = {
        {u"a:b?.txt", false, u"a_b_.txt"},      {u"\\*\"<>|", false, u"______"},
        {u"tab\there", false, u"tab_here"},     {u"notes. ", false, u"notes__"},
        {u".hidden", false, u".hidden"},        {u"迁移备份", false, u"迁移备份"},
        {u"迁移 备份.txt", true, u"__ __.txt"}, {u"smile😀.png", true, u"smile_.png"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(nameForStrictDisks(QString::fromUtf16(row.name), row.asciiOnly), QString::fromUtf16(row.strict))
            << QString::fromUtf16(row.name).toStdString();
}

}  // namespace
}  // namespace tarnwick
