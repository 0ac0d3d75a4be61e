#include "platform/gui/FolderChooser.h"
#include "platform/fs/MountInfo.h"

#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// The dialog never opens in the process's working folder: at the start folder while it is one, else at the home;
// and its sidebar names the home and each mounted disk.
TEST(DialogFolderChooser, OpensAtTheStartFolderElseTheHomeAndListsTheMountedDisks)
{
    QTemporaryDir dir;
    const QString home = dir.filePath(QStringLiteral("home"));
    const QString disk = dir.filePath(QStringLiteral("disk"));
    const QString target = disk + QStringLiteral("/backup");
    ASSERT_TRUE(QDir().mkpath(home) && QDir().mkpath(target));
    auto mounts = std::make_shared<FakeMountInfo>();
    mounts->addMount(QStringLiteral("/"), QStringLiteral("ext4"), 8, 1);
    mounts->addMount(disk, QStringLiteral("ext4"), 8, 33);
    DialogFolderChooser chooser({.home = home, .mounts = mounts});

    const struct {
        QString start, opens;
    } cases[] = {{{}, home}, {dir.filePath(QStringLiteral("gone")), home}, {target, target}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.toStdString());
        const auto dialog = chooser.makeDialog(nullptr, QStringLiteral("Choose"), c.start);
        EXPECT_EQ(dialog->directory().absolutePath(), c.opens);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Choose"));
        EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
        EXPECT_EQ(dialog->sidebarUrls(), (QList<QUrl>{QUrl::fromLocalFile(home), QUrl::fromLocalFile(disk)}));
    }
}

}  // namespace
}  // namespace tarnwick
