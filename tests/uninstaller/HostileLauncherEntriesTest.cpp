#include "apps/FlatpakInstallations.h"
#include "uninstaller/SystemPackages.h"
#include "support/FixtureApp.h"
#include "support/TempHome.h"
#include "support/TrashCli.h"
#include "uninstaller/UninstallStore.h"
#include "UninstallTestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace std::chrono_literals;
using test::waitFor;
using Phase = UninstallStore::Phase;

namespace {

// Every file below the home outside the Trash, as paths relative to the home.
QStringList filesOf(const QString& home)
{
    QStringList files;
    QDirIterator it(home, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next().mid(home.size() + 1);
        if (!path.startsWith(QLatin1String(".local/share/Trash/")))
            files << path;
    }
    files.sort();
    return files;
}

}  // namespace

// Launcher entries that name the home, a document, a folder of documents or a key as their program: none of
// them becomes an app, and uninstalling everything listed moves the genuine program's folder and its entry
// alone.
TEST(HostileLauncherEntries, UninstallingMovesNothingButTheGenuineProgramsOwnFolder)
{
    if (QStandardPaths::findExecutable("trash-list").isEmpty())
        GTEST_SKIP() << "trash-list is not installed";
    test::TempHome home;
    const QByteArray h = QFile::encodeName(home.home());
    home.writeFile("Documents/letter.txt", "Dear Ana");
    home.writeFile("Documents/work/thesis.odt", "words");
    home.writeFile(".ssh/id_rsa", "key");
    QFile::setPermissions(home.path(".ssh/id_rsa"), QFile::ReadOwner | QFile::WriteOwner);
    const QString viewer = home.writeFile("Programs/PhotoViewer/photoviewer", "#!/bin/sh\nexit 0\n");
    QFile::setPermissions(viewer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    home.writeFile("Programs/PhotoViewer/data/icons.pak", QByteArray(4096, 'i'));

    const struct {
        const char* file;
        QByteArray body;
    } entries[] = {
        {"viewer.desktop", "Name=Photo Viewer\nExec=" + h + "/Documents\n"},
        {"thesis.desktop", "Name=Thesis\nExec=" + h + "/Documents/work/thesis.odt\n"},
        {"tilde.desktop", "Name=Thesis\nExec=~/Documents/work/thesis.odt\n"},
        {"env.desktop", "Name=Env\nExec=env A=1 " + h + "/Documents/work/thesis.odt %f\n"},
        {"home.desktop", "Name=Home\nExec=" + h + "\n"},
        {"ssh.desktop", "Name=.ssh\nExec=" + h + "/.ssh/id_rsa\n"},
        {"photoviewer.desktop", "Name=Photo Viewer\nExec=" + QFile::encodeName(viewer) + " %U\n"},
    };
    for (const auto& e : entries)
        test::writeFixtureFile(home.path(".local/share/applications/" + QString::fromLatin1(e.file)),
                               "[Desktop Entry]\nType=Application\n" + e.body);
    const QStringList before = filesOf(home.home());

    test::OfflineHelper helper(home.home());
    UninstallStore::Dependencies e;
    e.inventory = test::homeInventory(home.home());
    e.fullDiskAccess = [] { return true; };
    e.helper = helper.client.get();
    e.home = home.home();
    e.log = [](const QString&, const QString&) {};
    const auto store = UninstallStore::create(e);
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle() && store->state().measuringFinished(); }, 60s));

    QStringList listed;
    for (const AppInventory::AppRecord& app : store->state().apps)
        listed << app.bundleID + " @ " + app.url;
    ASSERT_EQ(listed.join(" | ").toStdString(), ("photoviewer @ " + home.path("Programs/PhotoViewer")).toStdString());

    // Everything listed goes, with the selection the uninstaller starts with.
    while (!store->state().apps.isEmpty()) {
        const AppInventory::AppRecord app = store->state().apps.first();
        store->selectApp(app);
        ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }, 30s));
        store->confirmUninstall();
        ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::done; }, 60s));
        EXPECT_TRUE(store->state().resultFailures.isEmpty());
        store->backToAppList();
        ASSERT_TRUE(waitFor([&] { return store->isIdle(); }, 30s));
    }

    EXPECT_EQ(test::trashListedOriginals(home.home()).join(" | ").toStdString(),
              (home.path(".local/share/applications/photoviewer.desktop") + " | " + home.path("Programs/PhotoViewer"))
                  .toStdString());
    QStringList expected = before;
    expected.removeIf([](const QString& path) {
        return path.startsWith(QLatin1String("Programs/PhotoViewer/")) ||
               path == QLatin1String(".local/share/applications/photoviewer.desktop");
    });
    EXPECT_EQ(filesOf(home.home()).join(" | ").toStdString(), expected.join(" | ").toStdString());
}
