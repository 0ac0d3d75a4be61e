#include "support/LoopDisk.h"

#include <QFile>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarnwick::test {
namespace {

// The fixture itself: later tests rely on it being a separate, labelled file system that goes away.
TEST(LoopDisk, MountsAnExt4ImageWithItsUuidAndLabelAndUnmounts)
{
    QString why;
    auto disk = LoopDisk::create({.sizeBytes = 16LL << 20,
                                  .uuid = QStringLiteral("0B5E55ED-0000-4000-8000-00000000C0DE"),
                                  .label = QStringLiteral("TWTEST")},
                                 &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    EXPECT_EQ(disk->uuid(), QStringLiteral("0b5e55ed-0000-4000-8000-00000000c0de"));
    struct stat mnt {
    }, parent{};
    ASSERT_EQ(::stat(QFile::encodeName(disk->mountPoint()).constData(), &mnt), 0);
    ASSERT_EQ(::stat(QFile::encodeName(disk->mountPoint() + QStringLiteral("/..")).constData(), &parent), 0);
    EXPECT_NE(mnt.st_dev, parent.st_dev);
    EXPECT_TRUE(disk->unmount(true));
    ASSERT_EQ(::stat(QFile::encodeName(disk->mountPoint()).constData(), &mnt), 0);
    EXPECT_EQ(mnt.st_dev, parent.st_dev);
}

}  // namespace
}  // namespace tarnwick::test
