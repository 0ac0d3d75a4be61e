/*
 * Drives the uninstall store from the first listing to the finished removal, against real Flatpak
 * installations, an optional PackageKit daemon and a temporary home. SetUp makes the Flatpak
 * fixture and the helper client; a test then adds its own files and packages and calls createStore
 * after that, because the store takes the installation and package pointers as they are at that
 * moment. From there control runs through loadApps, selectApp and confirmUninstall, with a waitFor
 * after each, since the store works asynchronously and its state is settled only once the awaited
 * phase is reached. Where the machine lacks something a test needs, the test is skipped rather
 * than failed.
 */
#include "cleanup/executor/HelperClient.h"
#include "platform/home/Defaults.h"
#include "apps/FlatpakInstallations.h"
#include "platform/system/HelperServiceManager.h"
#include "apps/RunningApps.h"
#include "uninstaller/SystemPackages.h"
#include "support/FlatpakFixture.h"
#include "support/PackageKitFixture.h"
#include "support/TempHome.h"
#include "support/TestMounts.h"
#include "support/TrashCli.h"
#include "uninstaller/UninstallStore.h"
#include "UninstallTestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using test::waitFor;
using namespace std::chrono_literals;
using Record = AppInventory::AppRecord;
using Phase = UninstallStore::Phase;
using AppInventory::AppKind;

namespace {

// Write permission is part of this because makeAppImage opens the copy again to patch it.
constexpr auto executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Hands the path back so that a caller can place the program and name it in one expression. A
// failed copy is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value.
QString copyProgram(const QString& to)
{
    QDir().mkpath(QFileInfo(to).absolutePath());
    // QFile::copy does not overwrite, so a file already at the path would make it fail.
    QFile::remove(to);
    EXPECT_TRUE(QFile::copy(TARNWICK_UNINSTALL_FIXTURE_APP, to));
    QFile::setPermissions(to, executable);
    return to;
}

// An ELF program with the AppImage mark in the ELF identification's padding: still runs, and is an AppImage.
QString makeAppImage(const QString& path)
{
    copyProgram(path);
    QFile file(path);
    // Opened for reading as well as writing: WriteOnly alone would truncate the program to
    // nothing.
    EXPECT_TRUE(file.open(QIODevice::ReadWrite));
    file.seek(8);
    // Overwrites bytes 8, 9 and 10 in place; the length and the rest of the program stay as they
    // were. The file is flushed and closed when it goes out of scope.
    file.write(QByteArray("AI\x02", 3));
    return path;
}

// Uses lstat, which looks at the link itself, so a link counts even when its target is gone. A
// path that does not exist gives false.
bool isLink(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The order of the members matters. They are destroyed from the last to the first, so the store
// goes before the helper, the package client and the installations whose plain pointers it was
// given, and the package client goes before the daemon it talks to. The temporary home, declared
// first, goes last.
class LinuxDesktopTest : public ::testing::Test {
protected:
    test::TempHome home;
    std::unique_ptr<test::FlatpakFixture> flatpak;
    std::unique_ptr<test::PackageKitFixture> packageKit;
    std::unique_ptr<PackageKitClient> packages;
    std::unique_ptr<FileFlatpakInstallations> installations;
    std::shared_ptr<FakeHelperServiceManager> services = std::make_shared<FakeHelperServiceManager>();
    MemoryDefaults defaults;
    std::unique_ptr<HelperClient> helper;
    std::shared_ptr<UninstallStore> store;

    const QString editorId = QStringLiteral("org.tarnwick.test.Editor");
    const QString viewerId = QStringLiteral("org.tarnwick.test.Viewer");
    // Stays empty unless the first test gets PackageKit running and installs its package.
    QString packageName;

    // A skip or a fatal failure in here keeps gtest from running the test body, so a body may rely
    // on flatpak, installations and helper being set. packageKit and packages stay null until
    // startPackageKit succeeds, and store until createStore.
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("trash-list").isEmpty())
            GTEST_SKIP() << "trash-list is not installed";
        auto made = test::FlatpakFixture::create(home.root() + "/flatpak", home.home());
        if (!made)
            GTEST_SKIP() << "Flatpak apps cannot be made here: " << made.error().toStdString();
        flatpak = std::move(*made);
        // Both apps carry the same program, so the repository can hold its file once for the two.
        // The size comparison in the first test has to allow for that.
        for (const auto& app :
             {test::FlatpakFixture::App{editorId, "Quill", "3.1", TARNWICK_UNINSTALL_FIXTURE_APP_STATIC},
              test::FlatpakFixture::App{viewerId, "Lantern", "0.9", TARNWICK_UNINSTALL_FIXTURE_APP_STATIC}}) {
            const auto installed = flatpak->install(app);
            ASSERT_TRUE(installed) << installed.error().toStdString();
        }
        // The name given here comes back in a record's source as flatpakInstallation, which the
        // test with a second installation uses to tell the two apart.
        installations = std::make_unique<FileFlatpakInstallations>(
            QList<FileFlatpakInstallations::Installation>{{"user", flatpak->userInstallation()}});

        // The helper client runs on a fake service manager, defaults kept in memory and a log that
        // drops its lines. It is given the address of defaults, which therefore has to outlive it.
        HelperClient::Configuration c;
        c.services = services;
        c.defaults = &defaults;
        c.home = home.home();
        c.log = [](const QString&, const QString&) {};
        helper = std::make_unique<HelperClient>(c);
    }

    // Returns false instead of skipping, because the callers differ: one goes on without the
    // system package, the other has nothing left to test and skips. Call it before createStore,
    // which reads the packages pointer once.
    bool startPackageKit()
    {
        auto started = test::PackageKitFixture::start();
        if (!started) {
            std::cerr << "no PackageKit: " << started.error().toStdString() << "\n";
            return false;
        }
        packageKit = std::move(*started);
        // The client is pointed at the fixture's own bus, so its requests reach the daemon started
        // here and not the one of the machine.
        packages =
            std::make_unique<PackageKitClient>(PackageKitClient::Options{.busAddress = packageKit->busAddress()});
        return true;
    }

    // Call this after everything the store should see is in place: PackageKit started if wanted,
    // and installations replaced if the test brings its own.
    void createStore()
    {
        UninstallStore::Dependencies e;
        const QString homePath = home.home();
        const FlatpakInstallations* flatpaks = installations.get();
        const SystemPackages* system = packages.get();
        // Captures copies of the path and of the plain pointers, not the fixture. Replacing
        // installations or packages after this point would leave the function with a pointer to a
        // destroyed object.
        e.inventory = [homePath, flatpaks, system](const QString& language) {
            AppInventory::Options options;
            options.roots = {homePath + "/Applications"};
            options.home = homePath;
            options.language = language;
            options.registryTool = "/nonexistent/lsregister";
            options.linuxSources.flatpaks = flatpaks;
            // Stands in when PackageKit was not started: a package source that reports itself as
            // unavailable. It is static because the options keep just its address, which must stay
            // valid after this function has returned.
            static const FakeSystemPackages none = [] {
                FakeSystemPackages fake;
                fake.available = false;
                return fake;
            }();
            options.linuxSources.packages = system ? system : &none;
            options.linuxSources.systemApplicationFolders = {"/usr/share/applications"};
            return AppInventory::installedApps(options);
        };
        e.remover = std::make_shared<SystemAppRemover>(SystemAppRemover::Options{.packages = system});
        e.fullDiskAccess = [] { return true; };
        e.helper = helper.get();
        e.home = homePath;
        store = UninstallStore::create(e);
    }

    // Gives a pointer into the store's own list, or null when no app has the id. Fetch it again
    // after a step that may reload the list, because the old pointer need not survive that.
    const Record* record(const QString& bundleID) const
    {
        for (const Record& r : store->state().apps)
            if (r.bundleID == bundleID)
                return &r;
        return nullptr;
    }

    // Opens the app, keeps the default selection and uninstalls it.
    void uninstall(const QString& bundleID)
    {
        SCOPED_TRACE(bundleID.toStdString());
        const Record* app = record(bundleID);
        // A fatal failure returns from this function alone. The calling test carries on with its
        // next line, so the trace above is what tells which app a later failure belongs to.
        ASSERT_TRUE(app);
        store->selectApp(*app);
        ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }, 60s));
        ASSERT_TRUE(store->state().canUninstall());
        // The app itself must be part of the default selection; otherwise the run could end well
        // with just its leftovers removed.
        ASSERT_TRUE(store->state().selectionIncludesAppBundle());
        // Both figures are taken before the confirmation, while the selection is still the one
        // being confirmed, and serve as the expected result afterwards.
        const qsizetype items = store->state().selectedEntries().size();
        const qint64 bytes = store->state().selectedBytes();
        store->confirmUninstall();
        ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::done; }, 180s));
        // The failures map a path to the text shown for it. Printing the joined texts makes a
        // failed run say why something stayed.
        EXPECT_TRUE(store->state().resultFailures.isEmpty())
            << QStringList(store->state().resultFailures.values()).join(" | ").toStdString();
        EXPECT_TRUE(store->state().resultRemovedApp);
        // The result counts the app the flatpak tool or the package manager removed, with what went to the Trash.
        EXPECT_EQ(store->state().resultCount, items);
        EXPECT_EQ(store->state().resultBytes, bytes);
    }
};

}  // namespace

// A fixture desktop with two Flatpak apps, an AppImage, a program installed into the home and a system
// package: each is listed with its size and goes for real, its footprint to the Trash.
TEST_F(LinuxDesktopTest, FiveKindsOfAppsAreListedMeasuredAndUninstalled)
{
    // Without PackageKit the test goes on with the other four apps and reports the skip at its
    // very end, so their checks still count.
    const bool withPackage = startPackageKit();
    if (withPackage) {
        packageName = test::PackageKitFixture::packageName("sketch");
        // The desktop entry is put in the folder that createStore names as the system's
        // application folder, which is where the inventory can come upon this package.
        const auto installed = packageKit->install(
            {.name = packageName,
             .files = {
                 {"/usr/bin/" + packageName, "#!/bin/sh\nexit 0\n"},
                 {"/usr/share/applications/" + packageName + ".desktop",
                  "[Desktop Entry]\nType=Application\nName=Sketch Pad\nExec=" + packageName.toUtf8() + " %f\n"}}});
        ASSERT_TRUE(installed) << installed.error().toStdString();
    }
    // The file name carries the version and the architecture, but the app must be listed as plain
    // Notes, and .config/Notes further down must be recognised as its footprint.
    const QString appImage = makeAppImage(home.path("Applications/Notes-2.1-x86_64.AppImage"));
    // This program lies outside the Applications root, so what leads to it is the desktop entry in
    // the home, whose Exec names it. The path is quoted there so that it stays one argument even
    // if it holds a space.
    const QString ledger = copyProgram(home.path("Programs/Ledger/ledger"));
    home.writeFile(".local/share/applications/ledger.desktop",
                   "[Desktop Entry]\nType=Application\nName=Ledger\nExec=\"" + QFile::encodeName(ledger) + "\" %F\n");

    // Footprints, and things beside them that must stay.
    const QString editorData = home.writeFile(".var/app/" + editorId + "/config/settings.ini", "theme=dark");
    const QString editorLogin =
        home.writeFile(".config/autostart/" + editorId + ".desktop",
                       "[Desktop Entry]\nType=Application\nName=Quill\nExec=flatpak run " + editorId.toUtf8() + "\n");
    const QString document = home.writeFile("Documents/letter.txt", "Dear Ana");
    QDir().mkpath(home.path(".var/app"));
    // The viewer's data folder is a link to Documents. A removal that followed it would take
    // letter.txt along, which the checks at the end would notice.
    ASSERT_EQ(::symlink(QFile::encodeName(home.path("Documents")).constData(),
                        QFile::encodeName(home.path(".var/app/" + viewerId)).constData()),
              0);
    const QString notesConfig = home.writeFile(".config/Notes/notes.db", QByteArray(8192, 'n'));
    const QString ledgerData = home.writeFile(".local/share/Ledger/books.db", QByteArray(4096, 'l'));
    // Nothing but ExecStart names the program's full path here, while the file's own name merely
    // resembles that of the app.
    const QString ledgerUnit = home.writeFile(".config/systemd/user/ledger-sync.service",
                                              "[Service]\nExecStart=" + QFile::encodeName(ledger) + " --sync\n");
    QDir().mkpath(home.path(".config/systemd/user/default.target.wants"));
    // Enabling a systemd unit makes a link like this one. It has to go to the Trash together with
    // the unit, or it would be left pointing at nothing.
    ASSERT_EQ(
        ::symlink(
            QFile::encodeName(ledgerUnit).constData(),
            QFile::encodeName(home.path(".config/systemd/user/default.target.wants/ledger-sync.service")).constData()),
        0);
    const QString otherConfig = home.writeFile(".config/unrelated/keep.conf", "keep");
    const QString packageConfig = withPackage ? home.writeFile(".config/" + packageName + "/prefs", "p") : QString();

    createStore();
    store->loadApps();
    // Waits for the measuring as well as for the list, because the sizes compared below must be
    // final.
    ASSERT_TRUE(waitFor([&] { return store->isIdle() && store->state().measuringFinished(); }, 120s));
    // An AppImage is identified by its path behind the prefix, while the Flatpak apps go by their
    // app id and the system package by its package name.
    QStringList expected{editorId, viewerId, "appimage:" + appImage, "ledger"};
    if (withPackage)
        expected << packageName;
    // Without PackageKit the last key is an empty string. That does no harm, as the loop looks up
    // just the ids in the expected list.
    const QMap<QString, AppKind> kinds{{editorId, AppKind::flatpak},
                                       {viewerId, AppKind::flatpak},
                                       {"appimage:" + appImage, AppKind::appImage},
                                       {"ledger", AppKind::homeProgram},
                                       {packageName, AppKind::package}};
    for (const QString& id : expected) {
        SCOPED_TRACE(id.toStdString());
        const Record* app = record(id);
        ASSERT_TRUE(app);
        EXPECT_EQ(app->source.kind, kinds.value(id));
        EXPECT_GT(app->sizeBytes, 0);
        EXPECT_TRUE(app->sizeKnown);
    }
    // The home screen's apps figure counts these same apps as the uninstaller measured each, the files that
    // the two Flatpak apps share (hard links of their repository) once.
    qint64 measured = 0;
    for (const Record& app : store->state().apps) {
        EXPECT_EQ(AppInventory::allocatedBytes({app}), app.appBytes) << app.bundleID.toStdString();
        measured += app.appBytes;
    }
    // Measured together, shared files count once, so the total may fall below the sum, but by no
    // more than the whole viewer. If editor and viewer took 10 each with 9 shared, and the rest
    // 30, the sum would be 50 and the joint figure 41, between the bounds 40 and 50.
    const qint64 together = AppInventory::allocatedBytes(store->state().apps);
    EXPECT_LE(together, measured);
    EXPECT_GE(together, measured - record(viewerId)->appBytes);
    EXPECT_EQ(record(editorId)->displayName, "Quill");
    EXPECT_EQ(record(editorId)->version, "3.1");
    EXPECT_EQ(record("appimage:" + appImage)->displayName, "Notes");
    // For a program in a folder of its own the record points at the folder, not at the executable,
    // and that folder is what goes to the Trash.
    EXPECT_EQ(record("ledger")->url, home.path("Programs/Ledger"));

    // The apps go one after another without returning to the list, so selectApp also has to work
    // from the done phase of the app before.
    uninstall(editorId);
    EXPECT_EQ(store->state().resultAppRemoval, UninstallStore::AppRemoval::flatpak);
    uninstall(viewerId);
    // Asks the fixture rather than the store, so it shows that both apps are really gone from the
    // installation.
    EXPECT_EQ(flatpak->installedApps(), QStringList());
    uninstall("appimage:" + appImage);
    EXPECT_EQ(store->state().resultAppRemoval, UninstallStore::AppRemoval::trash);
    uninstall("ledger");
    if (withPackage) {
        uninstall(packageName);
        EXPECT_EQ(store->state().resultAppRemoval, UninstallStore::AppRemoval::packageManager);
        EXPECT_FALSE(test::PackageKitFixture::isInstalled(packageName));
    }

    // Everything that went to the Trash is listed there; what was beside it stays.
    QStringList trashed{editorData.section('/', 0, -3),
                        editorLogin,
                        home.path(".var/app/" + viewerId),
                        appImage,
                        notesConfig.section('/', 0, -2),
                        home.path("Programs/Ledger"),
                        ledgerData.section('/', 0, -2),
                        ledgerUnit,
                        home.path(".config/systemd/user/default.target.wants/ledger-sync.service"),
                        home.path(".local/share/applications/ledger.desktop")};
    if (withPackage)
        trashed << packageConfig.section('/', 0, -2);
    trashed.sort();
    // Compares the whole list, so an item too many in the Trash fails the test just as a missing
    // one does.
    EXPECT_EQ(test::trashListedOriginals(home.home()), trashed);
    EXPECT_TRUE(QFileInfo::exists(otherConfig));
    // The data folder that was a link went as the link: the folder it named is untouched.
    EXPECT_TRUE(QFileInfo::exists(document));
    // In the Trash the item keeps the last part of its path as its name, here the viewer's id.
    const QString trashedLink = home.path(".local/share/Trash/files/" + viewerId);
    EXPECT_TRUE(isLink(trashedLink));

    // And it comes back.
    test::trashTool("trash-restore", home.home(), {notesConfig.section('/', 0, -2)}, "0\n");
    // The folder was trashed as one item, so restoring it must bring the file inside back too. The
    // answer 0 given to trash-restore picks the first match it offers.
    EXPECT_TRUE(QFileInfo::exists(notesConfig));

    // Failures recorded before this still fail the test; the skip shows only when the rest has
    // passed.
    if (!withPackage)
        GTEST_SKIP() << "the system package was left out: PackageKit cannot run here";
}

// A Flatpak app that runs in its sandbox is known by its app id, and is quit before the flatpak tool
// removes it. The app has an id of its own: quitting goes by id, so another case uninstalling a shared one
// at the same time would quit this one's instance too.
TEST_F(LinuxDesktopTest, ARunningFlatpakAppIsQuitThenUninstalled)
{
    const QString runnerId = QStringLiteral("org.tarnwick.test.Runner");
    const auto installed =
        flatpak->install(test::FlatpakFixture::App{runnerId, "Sprint", "1.0", TARNWICK_UNINSTALL_FIXTURE_APP_STATIC});
    ASSERT_TRUE(installed) << installed.error().toStdString();
    QProcess instance;
    // The fixture's environment lets the flatpak command find the app in the fixture's
    // installation.
    instance.setProcessEnvironment(flatpak->environment());
    instance.start("/usr/bin/flatpak", {"run", runnerId});
    // The first output of the program is taken as the sign that it has started in its sandbox. If
    // none comes within 20 seconds, or the command ends without any, the test is skipped.
    if (!instance.waitForReadyRead(20000))
        GTEST_SKIP() << "flatpak run does not start a sandbox here: " << instance.readAllStandardError().toStdString();
    ASSERT_TRUE(waitFor([&] { return !RunningApps::system().withIdentifier(runnerId).isEmpty(); }, 10s));
    // The sandbox's own process carries the id too; the app is the one whose program lies in /app.
    const QList<RunningApp> sandbox = RunningApps::system().withIdentifier(runnerId);
    EXPECT_TRUE(std::any_of(sandbox.begin(), sandbox.end(),
                            [](const RunningApp& p) { return p.executablePath == "/app/bin/run-app"; }));

    createStore();
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle() && store->state().measuringFinished(); }, 120s));
    ASSERT_TRUE(record(runnerId));
    store->selectApp(*record(runnerId));
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }, 60s));
    // Asked while the footprint is open. The uninstall below then selects the same app once more
    // and carries on from there.
    EXPECT_TRUE(store->isAppRunning());
    uninstall(runnerId);
    // waitForFinished returns false for a process that has already ended, so the state is looked
    // at first.
    EXPECT_TRUE(instance.state() == QProcess::NotRunning || instance.waitForFinished(10000));
    // Sorted so that the comparison does not depend on the order in which the tool lists the apps.
    QStringList left = flatpak->installedApps();
    left.sort();
    EXPECT_EQ(left, (QStringList{editorId, viewerId}));
}

// flatpak uninstall outside the uninstaller while an app's footprint is open: back on the list, the app is not
// offered any more.
TEST_F(LinuxDesktopTest, BackLeavesOutAnAppFlatpakRemovedMeanwhile)
{
    createStore();
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle() && store->state().measuringFinished(); }, 120s));
    ASSERT_TRUE(record(editorId) && record(viewerId));
    store->selectApp(*record(editorId));
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }, 60s));
    // Runs the real flatpak command behind the store's back; the store's own list still holds the
    // app at this moment.
    ASSERT_EQ(flatpak->flatpak({"uninstall", "--user", "--noninteractive", editorId}), 0);
    ASSERT_EQ(flatpak->installedApps(), QStringList{viewerId});
    // loadApps is not called again here, so going back has to find out by itself that the app is
    // gone.
    store->backToAppList();
    ASSERT_TRUE(waitFor([&] { return store->isIdle(); }, 30s));
    EXPECT_FALSE(record(editorId));
    EXPECT_TRUE(record(viewerId));
}

// A package another installed package needs is named as such in its footprint, marked as asking for an
// administrator, and the warning that it cannot go comes before the user confirms.
TEST_F(LinuxDesktopTest, APackageOthersNeedIsWarnedAboutBeforeTheConfirmation)
{
    if (!startPackageKit())
        GTEST_SKIP() << "PackageKit cannot run here";
    const QString base = test::PackageKitFixture::packageName("atlas");
    const QString plugin = test::PackageKitFixture::packageName("atlas-plugin");
    // The base comes first because the plugin depends on it and each package is installed by a
    // call of its own.
    for (const test::PackageKitFixture::Deb& deb :
         {test::PackageKitFixture::Deb{
              .name = base,
              .files = {{"/usr/bin/" + base, "#!/bin/sh\nexit 0\n"},
                        {"/usr/share/applications/" + base + ".desktop",
                         "[Desktop Entry]\nType=Application\nName=Atlas\nExec=" + base.toUtf8() + "\n"}}},
          test::PackageKitFixture::Deb{.name = plugin, .files = {{"/usr/share/" + plugin + "/data", "p"}}, .depends = {base}}}) {
        const auto installed = packageKit->install(deb);
        ASSERT_TRUE(installed) << installed.error().toStdString();
    }
    createStore();
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle() && store->state().measuringFinished(); }, 120s));
    ASSERT_TRUE(record(base));
    store->selectApp(*record(base));
    // Also waits for idle, unlike the other waits for a footprint, so that the dependents have
    // arrived before they are compared.
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint && store->isIdle(); }, 60s));
    EXPECT_EQ(store->state().packageDependents, QStringList{plugin});
    // The app itself is the first entry of its footprint. The reference points into the store's
    // state and is used only before the confirmation changes that state.
    const FootprintEntry& app = store->state().footprint->entries.first();
    EXPECT_EQ(app.kind, FootprintKind::appBundle);
    EXPECT_EQ(app.title, base);
    EXPECT_EQ(app.sizeBytes, record(base)->source.packageBytes);
    // Two separate marks: the package manager asks for the administrator by itself, so the entry
    // must not also be marked as work for the helper.
    EXPECT_TRUE(app.removerAsksAdmin);
    EXPECT_FALSE(app.needsAdmin);

    // Confirmed anyway, it stays, and so does everything of it.
    store->confirmUninstall();
    // A refused removal ends in the done phase as well. What came of it shows in resultRemovedApp
    // and in the count.
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::done; }, 120s));
    EXPECT_FALSE(store->state().resultRemovedApp);
    EXPECT_TRUE(test::PackageKitFixture::isInstalled(base));
    EXPECT_EQ(store->state().resultCount, 0);
}

// An app of the system's Flatpak installation is marked as asking for an administrator, one of the user's is
// not. A second fixture's installation stands for the system's (nothing here writes to /var/lib/flatpak).
TEST_F(LinuxDesktopTest, AnAppOfTheSystemInstallationAsksForAnAdministrator)
{
    const QString atlasId = QStringLiteral("org.tarnwick.test.Atlas");
    auto other = test::FlatpakFixture::create(home.root() + "/flatpak-system", home.root() + "/system-home");
    ASSERT_TRUE(other) << other.error().toStdString();
    const auto installed = (*other)->install({atlasId, "Atlas", "1.0", TARNWICK_UNINSTALL_FIXTURE_APP_STATIC});
    ASSERT_TRUE(installed) << installed.error().toStdString();
    // Has to happen before createStore, which takes the pointer. Both folders are user
    // installations of their fixtures; the name system given here is what sets the second one
    // apart.
    installations = std::make_unique<FileFlatpakInstallations>(QList<FileFlatpakInstallations::Installation>{
        {"user", flatpak->userInstallation()}, {"system", (*other)->userInstallation()}});
    createStore();
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle() && store->state().measuringFinished(); }, 120s));
    QMap<QString, bool> asks;
    // Loops over a copy, because going back at the end of each round may replace the store's own
    // list while the loop is still running.
    for (const Record& app : QList<Record>(store->state().apps)) {
        store->selectApp(app);
        ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }, 60s));
        const FootprintEntry& entry = store->state().footprint->entries.first();
        EXPECT_FALSE(entry.needsAdmin);  // the flatpak tool asks, not the helper
        asks.insert(app.source.flatpakInstallation + " " + app.bundleID, entry.removerAsksAdmin);
        store->backToAppList();
    }
    // The exact map also shows that these three apps, and no others, were listed.
    EXPECT_EQ(asks, (QMap<QString, bool>{{"system " + atlasId, true}, {"user " + editorId, false}, {"user " + viewerId, false}}));
}

// An app's data folder where the user's documents are bound is neither counted nor moved: the app goes, its
// other leftovers go, and that folder stays with its own text, the documents in it whole.
TEST_F(LinuxDesktopTest, ADataFolderHoldingAMountStaysWithItsText)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "bind mounts need root";
    // Made far larger than anything else in the app's data, so that counting it by mistake cannot
    // go unnoticed below.
    const QString document = home.writeFile("Documents/thesis.odt", QByteArray(3'000'000, 't'));
    const QString data = home.path(".var/app/" + editorId);
    home.writeFile(".var/app/" + editorId + "/config/settings.ini", "theme=dark");
    const QString login =
        home.writeFile(".config/autostart/" + editorId + ".desktop",
                       "[Desktop Entry]\nType=Application\nName=Quill\nExec=flatpak run " + editorId.toUtf8() + "\n");
    // A bind mount needs an existing folder to be mounted on.
    QDir().mkpath(data + "/data/shared");
    // A local of the test, so it is destroyed before the temporary home, which belongs to the
    // fixture.
    test::TestMounts mounts;
    if (!mounts.bind(home.path("Documents"), data + "/data/shared"))
        GTEST_SKIP() << "bind mount: " << std::strerror(errno);

    createStore();
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle() && store->state().measuringFinished(); }, 120s));
    ASSERT_TRUE(record(editorId));
    // The app's own data is a few small files, the settings holding ten bytes, so even rounded up
    // to disk blocks it stays far below the size of the thesis.
    EXPECT_LT(record(editorId)->dataBytes, 3'000'000) << "the bound documents are not the app's";
    store->selectApp(*record(editorId));
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }, 60s));
    // Confirms directly instead of through uninstall, which expects a result without failures.
    store->confirmUninstall();
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::done; }, 180s));

    // The failure is recorded for the whole data folder, not for the mounted folder inside it. The
    // text is looked up by its key, so the check holds in whatever language is set.
    EXPECT_EQ(store->state().resultFailures,
              (QMap<QString, QString>{{data, LanguageStore::shared().localized("clean.error.mountInside")}}));
    EXPECT_TRUE(store->state().resultRemovedApp);
    EXPECT_EQ(flatpak->installedApps(), QStringList{viewerId});
    // The autostart entry is the one thing in the Trash. The settings file could have been moved
    // by itself, but the folder is kept as a whole.
    EXPECT_EQ(test::trashListedOriginals(home.home()), QStringList{login});
    EXPECT_EQ(QFileInfo(document).size(), 3'000'000);
    EXPECT_TRUE(QFileInfo::exists(data + "/config/settings.ini"));
}
