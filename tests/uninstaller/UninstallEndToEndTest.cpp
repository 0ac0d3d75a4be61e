#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "apps/RunningApps.h"
#include "support/FixtureApp.h"
#include "support/TempHome.h"
#include "uninstaller/UninstallStore.h"
#include "UninstallTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnwick;
using test::waitFor;
using namespace std::chrono_literals;
using Record = AppInventory::AppRecord;
using Phase = UninstallStore::Phase;

namespace {

QString installFixtureApp(const QString& appPath)
{
    test::FixtureApp fixture;
    fixture.info = {{"CFBundleIdentifier", "com.example.editor"}, {"CFBundleName", "Editor"}};
    fixture.executable = "Editor";
    fixture.create(appPath);
    const QString exe = appPath + "/Contents/MacOS/Editor";
    QFile::remove(exe);
    EXPECT_TRUE(QFile::copy(TARNWICK_UNINSTALL_FIXTURE_APP, exe));
    QFile::setPermissions(exe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return exe;
}

}  // namespace

// The whole flow on a temporary home: the real footprint scan, process list, signals, clean executor
// and freedesktop Trash.
TEST(UninstallEndToEndTest, QuitsTheAppAndMovesBundleAndLeftoversToTheTrash)
{
    const QString trashList = QStandardPaths::findExecutable("trash-list");
    if (trashList.isEmpty())
        GTEST_SKIP() << "trash-list is not installed";

    for (const bool ignoresTerminate : {false, true}) {
        SCOPED_TRACE(ignoresTerminate ? "ignores SIGTERM" : "quits on SIGTERM");
        test::TempHome home;
        const QString appPath = home.path("Applications/Editor.app");
        const QString exe = installFixtureApp(appPath);
        home.writeFile("Library/Caches/com.example.editor/cache.db", QByteArray(4096, 'c'));
        home.writeFile("Library/Preferences/com.example.editor.plist");
        home.writeFile("Library/Application Support/Editor/state.json");
        home.writeFile("Library/Group Containers/ABCDE12345.com.example.editor/shared.db");

        QProcess process;
        process.start(exe, ignoresTerminate ? QStringList{"ignore-term"} : QStringList{});
        ASSERT_TRUE(process.waitForReadyRead(5000));

        QSet<QString> seen;
        const auto record =
            AppInventory::makeRecord(appPath, AppInventory::ownBundleIdentifier, home.home(), "en", seen);
        ASSERT_TRUE(record);

        auto services = std::make_shared<FakeHelperServiceManager>();
        MemoryDefaults defaults;
        HelperClient::Configuration c;
        c.services = services;
        c.defaults = &defaults;
        c.home = home.home();
        c.log = [](const QString&, const QString&) {};
        HelperClient helper(c);

        QStringList log;
        UninstallStore::Dependencies e;
        const AppFootprint::Roots roots{home.home(), home.root() + "/system"};
        e.footprintScanner = [roots](const Record& r) {
            return scan(r, footprintScanTimeout, [roots](const Record& rec) { return AppFootprint::scan(rec, roots); });
        };
        e.inventory = [&](const QString&) { return QList<Record>{*record}; };
        e.fullDiskAccess = [] { return true; };
        e.helper = &helper;
        e.log = [&](const QString& category, const QString& message) { log << category + u'|' + message; };
        e.home = home.home();
        auto store = UninstallStore::create(e);
        store->loadApps();
        ASSERT_TRUE(waitFor([&] { return store->isIdle(); }));
        store->selectApp(store->state().apps.value(0));
        ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }));
        ASSERT_TRUE(store->isAppRunning());
        store->selectAllEntries();
        const QList<FootprintEntry> entries = store->state().selectedEntries();
        QSet<FootprintKind> kinds;
        for (const auto& entry : entries)
            kinds.insert(entry.kind);
        EXPECT_EQ(kinds,
                  (QSet<FootprintKind>{FootprintKind::appBundle, FootprintKind::caches, FootprintKind::preferences,
                                       FootprintKind::appSupport, FootprintKind::groupContainers}));

        // One selected item vanishes between the scan and the run.
        const QString vanished = home.path("Library/Preferences/com.example.editor.plist");
        if (ignoresTerminate) {
            ASSERT_TRUE(QFile::remove(vanished));
        }

        store->confirmUninstall();
        ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::done; }));
        EXPECT_TRUE(process.state() == QProcess::NotRunning || process.waitForFinished(1000));
        EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
        EXPECT_TRUE(store->state().resultRemovedApp);
        EXPECT_TRUE(store->state().apps.isEmpty());
        const QString changed = LanguageStore::shared().localized("clean.error.fileChanged");
        QMap<QString, QString> expectedFailures;
        if (ignoresTerminate)
            expectedFailures.insert(vanished, changed);
        EXPECT_EQ(store->state().resultFailures, expectedFailures);

        QProcess list;
        list.start(trashList, {});
        ASSERT_TRUE(list.waitForFinished(20000));
        const QString listed = QString::fromUtf8(list.readAllStandardOutput());
        ASSERT_EQ(log.size(), entries.size() + 2);
        for (qsizetype i = 0; i < entries.size(); ++i) {
            const bool failed = store->state().resultFailures.contains(entries[i].path);
            EXPECT_EQ(listed.contains(' ' + entries[i].path + '\n'), !failed) << entries[i].path.toStdString() << "\n"
                                                                              << listed.toStdString();
            EXPECT_EQ(log[i + 1],
                      QStringLiteral("clean|uninstall.item app=com.example.editor kind=%1 path=%2 bytes=%3 result=%4")
                          .arg(rawValue(entries[i].kind), entries[i].path, QString::number(entries[i].sizeBytes),
                               failed ? "failed reason=" + changed : QStringLiteral("trashed")));
            EXPECT_FALSE(QFile::exists(entries[i].path));
        }
        EXPECT_TRUE(
            log.first().startsWith("clean|uninstall.confirmed app=com.example.editor path=" + appPath + " items="));
        EXPECT_TRUE(
            log.last().startsWith("clean|uninstall.done app=com.example.editor quit=true removedApp=true items="))
            << log.last().toStdString();
    }
}

// What may be signalled: only the process the listing saw, still running the same executable as our user.
TEST(UninstallEndToEndTest, SignalsReachOnlyTheListedProcess)
{
    test::TempHome home;
    const QString exe = installFixtureApp(home.path("Applications/Editor.app"));
    QProcess process;
    process.start(exe, {"ignore-term"});
    ASSERT_TRUE(process.waitForReadyRead(5000));
    const qint64 pid = process.processId();

    const ProcRunningApps ours;
    const auto listed = ours.list();
    const auto it = std::find_if(listed.cbegin(), listed.cend(), [&](const RunningApp& a) { return a.pid == pid; });
    ASSERT_NE(it, listed.cend());
    EXPECT_EQ(it->bundleIdentifier, "com.example.editor");

    // The pid now runs another program (as after reuse): nothing is sent.
    RunningApp reused = *it;
    reused.executablePath = "/usr/bin/some-other-program";
    EXPECT_FALSE(ours.forceTerminate(reused));
    // A listing for another user never signals our process.
    const ProcRunningApps otherUser(QStringLiteral("/proc"), ::getuid() + 1);
    EXPECT_FALSE(otherUser.forceTerminate(*it));
    EXPECT_FALSE(process.waitForFinished(200));

    EXPECT_TRUE(ours.terminate(*it));  // ignored by this program
    EXPECT_FALSE(process.waitForFinished(300));
    EXPECT_TRUE(ours.forceTerminate(*it));
    EXPECT_TRUE(process.waitForFinished(2000));

    // A zombie is not running.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_TRUE(waitFor(
        [&] {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(child));
            return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z ");
        },
        5s));
    const auto now = ours.list();
    EXPECT_TRUE(std::none_of(now.cbegin(), now.cend(), [&](const RunningApp& a) { return a.pid == child; }));
    ::waitpid(child, nullptr, 0);
}
