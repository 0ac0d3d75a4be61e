#include "cleanup/executor/HelperClient.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "support/FileFixtures.h"
#include "support/LoopDisk.h"
#include "support/TempHome.h"
#include "uninstaller/UninstallStore.h"
#include "UninstallTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

using namespace tarnwick;
using test::waitFor;
using namespace std::chrono_literals;
using Record = AppInventory::AppRecord;
using Phase = UninstallStore::Phase;

// ext4 hands a freed inode number to the next file at once. Between the footprint scan and the uninstall,
// a leftover file deleted and written anew, and a leftover folder swapped for a link to ~/Documents, take the
// numbers the scan saw: both fail as changed and stay; the rest goes to the Trash.
TEST(UninstallIdentity, ItemsReplacedUnderTheSameInodeNumberStay)
{
    QString why;
    test::LoopDisk::Options options;
    options.sizeBytes = 16LL << 20;
    auto disk = test::LoopDisk::create(options, &why);
    if (!disk)
        GTEST_SKIP() << why.toStdString();
    test::TempHome temp;
    const QString home = disk->mountPoint() + "/home";
    const QString documents = QFileInfo(test::writeFileAt(home + "/Documents/letter.txt", "mine")).absolutePath();
    const QString program = test::writeFileAt(home + "/Applications/Notes-1.0.AppImage", QByteArray("\x7f"
                                                                                                    "ELF\0\0\0\0AI\x02",
                                                                                                    11));
    const QString launcher = test::writeFileAt(home + "/.local/share/applications/notes.desktop", "[Desktop Entry]\n");
    const QString config = QFileInfo(test::writeFileAt(home + "/.config/Notes/notes.db", "scanned")).absolutePath();
    const QString cache = QFileInfo(test::writeFileAt(home + "/.cache/Notes/blob", "cache")).absolutePath();

    Record notes;
    notes.bundleID = "notes";
    notes.displayName = "Notes";
    notes.url = program;
    notes.rawNames = {"Notes"};
    notes.normalizedNames = {"notes"};
    notes.source.kind = AppInventory::AppKind::appImage;
    notes.source.identifiers = {"notes"};
    notes.source.executable = program;

    auto services = std::make_shared<FakeHelperServiceManager>();
    MemoryDefaults defaults;
    HelperClient::Configuration c;
    c.services = services;
    c.defaults = &defaults;
    c.home = home;
    c.log = [](const QString&, const QString&) {};
    HelperClient helper(c);
    UninstallStore::Dependencies e;
    e.inventory = [notes](const QString&) { return QList<Record>{notes}; };
    e.fullDiskAccess = [] { return true; };
    e.helper = &helper;
    e.home = home;
    auto store = UninstallStore::create(e);
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle() && store->state().measuringFinished(); }));
    store->selectApp(store->state().apps.first());
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }));
    QStringList selected;
    for (const FootprintEntry& entry : store->state().selectedEntries())
        selected << entry.path;
    ASSERT_EQ(selected, (QStringList{cache, config, launcher, program}));
    const std::uint64_t launcherInode = test::inodeOf(launcher), configInode = test::inodeOf(config);

    // The file system's clock moves on between the scan and the uninstall the user asks for.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(QFile::remove(launcher));
    test::writeFileAt(launcher, "written anew");
    ASSERT_TRUE(QDir(config).removeRecursively());
    ASSERT_EQ(::symlink(QFile::encodeName(documents).constData(), QFile::encodeName(config).constData()), 0);
    ASSERT_EQ(test::inodeOf(launcher), launcherInode) << "the new file did not take the freed inode number";
    ASSERT_EQ(test::inodeOf(config), configInode) << "the link did not take the freed inode number";

    store->confirmUninstall();
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::done; }));
    const QString changed = test::bundleText("clean.error.fileChanged");
    EXPECT_EQ(store->state().resultFailures, (QMap<QString, QString>{{config, changed}, {launcher, changed}}));
    EXPECT_EQ(test::contentOf(launcher), "written anew");
    EXPECT_EQ(QFileInfo(config).symLinkTarget(), documents);
    EXPECT_EQ(test::contentOf(documents + "/letter.txt"), "mine");
    EXPECT_FALSE(QFileInfo::exists(program));
    EXPECT_FALSE(QFileInfo::exists(cache));
    EXPECT_EQ(store->state().resultCount, 2);
}
