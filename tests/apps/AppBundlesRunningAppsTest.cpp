/*
 * Checks how bundles are found below a folder, how their identifiers are read, and how running
 * processes are matched to them. The helpers write real files into temporary directories:
 * makeBundle lays out a bundle, and addProcess adds a process folder to an imitation of /proc,
 * whose path and user id are then handed to ProcRunningApps. A process whose executable lies in a
 * bundle takes its identifier from that bundle's Info.plist, so the bundle has to be written
 * before the processes are listed. The last test reads the real /proc and looks for itself.
 */
#include "apps/AppBundles.h"
#include "apps/RunningApps.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

using namespace tarnwick;

namespace {

// Creates missing parent folders and replaces an existing file, which the process test relies on
// when it rewrites a status file. A failed ASSERT leaves only this helper; the calling test goes
// on.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The identifier is inserted as it is, without XML escaping, so it must not contain "&" or "<".
QByteArray infoPlist(const QString& identifier)
{
    return QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>%1</string></dict></plist>)")
        .arg(identifier)
        .toUtf8();
}

QString makeBundle(const QString& path, const QString& identifier)
{
    writeFile(path + QStringLiteral("/Contents/Info.plist"), infoPlist(identifier));
    return path;
}

TEST(AppBundles, WalkFindsBundlesWithoutEnteringPackagesHiddenFoldersOrLinks)
{
    QTemporaryDir dir;
    const QString root = dir.path() + QStringLiteral("/Applications");
    makeBundle(root + QStringLiteral("/Editor.app"), QStringLiteral("com.example.editor"));
    makeBundle(root + QStringLiteral("/Utilities/Tool.APP"), QStringLiteral("com.example.tool"));
    // A helper inside a bundle is part of the bundle, not an installed application.
    makeBundle(root + QStringLiteral("/Editor.app/Contents/Helpers/Helper.app"), QStringLiteral("com.example.helper"));
    makeBundle(root + QStringLiteral("/Kit.framework/Inner.app"), QStringLiteral("com.example.inner"));
    makeBundle(root + QStringLiteral("/.hidden/Secret.app"), QStringLiteral("com.example.secret"));
    makeBundle(dir.path() + QStringLiteral("/elsewhere/Linked.app"), QStringLiteral("com.example.linked"));
    ASSERT_EQ(::symlink(QFile::encodeName(dir.path() + QStringLiteral("/elsewhere")).constData(),
                        QFile::encodeName(root + QStringLiteral("/link")).constData()),
              0);
    // Found by its name but without an identifier, which is why four paths are expected below and
    // only three identifiers.
    QDir().mkpath(root + QStringLiteral("/Broken.app/Contents"));  // a bundle without Info.plist
    // A link named like a bundle is an installed application (its caches are not residue).
    ASSERT_EQ(::symlink(QFile::encodeName(dir.path() + QStringLiteral("/elsewhere/Linked.app")).constData(),
                        QFile::encodeName(root + QStringLiteral("/Shortcut.app")).constData()),
              0);

    // The order of the walk is not part of the rule, so results are sorted before they are
    // compared.
    QStringList found = AppBundles::findBundles(root);
    found.sort();
    EXPECT_EQ(found, (QStringList{root + "/Broken.app", root + "/Editor.app", root + "/Shortcut.app",
                                  root + "/Utilities/Tool.APP"}));

    const FileSystemInstalledApps apps({root});
    QStringList ids = apps.bundleIdentifiersUnder(root);
    ids.sort();
    EXPECT_EQ(ids, (QStringList{"com.example.editor", "com.example.linked", "com.example.tool"}));
    // The identifier is read through the link, but the path reported is that of the link and not
    // of its target in "elsewhere".
    EXPECT_EQ(apps.applicationPaths(QStringLiteral("com.example.linked")), QStringList{root + "/Shortcut.app"});
    EXPECT_EQ(apps.applicationPaths(QStringLiteral("com.example.tool")), QStringList{root + "/Utilities/Tool.APP"});
    EXPECT_TRUE(apps.applicationPaths(QStringLiteral("com.example.helper")).isEmpty());
    EXPECT_TRUE(apps.bundleIdentifiersUnder(dir.path() + QStringLiteral("/missing")).isEmpty());
}

TEST(AppBundles, IdentifierAndEnclosingBundle)
{
    QTemporaryDir dir;
    const QString app = makeBundle(dir.path() + QStringLiteral("/A.app"), QStringLiteral("com.example.a"));
    EXPECT_EQ(AppBundles::bundleIdentifier(app), QStringLiteral("com.example.a"));
    // The key is there with an integer as its value; an identifier has to be a string, so the
    // result is the same as for C.app, which does not exist.
    writeFile(dir.path() + QStringLiteral("/B.app/Contents/Info.plist"),
              "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>3</integer></dict></plist>");
    EXPECT_EQ(AppBundles::bundleIdentifier(dir.path() + QStringLiteral("/B.app")), std::nullopt);
    EXPECT_EQ(AppBundles::bundleIdentifier(dir.path() + QStringLiteral("/C.app")), std::nullopt);
    // Another program's Info.plist is read only when it is a regular file.
    QDir().mkpath(dir.path() + QStringLiteral("/D.app/Contents"));
    const QString fifo = dir.path() + QStringLiteral("/D.app/Contents/Info.plist");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A plain open of a FIFO would block until a writer comes, so the read runs on its own thread
    // and gets ten seconds.
    auto reading = std::async(std::launch::async, [&] { return AppBundles::bundleIdentifier(dir.path() + "/D.app"); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Opening the write end and closing it again lets a stuck reader go on to the end of the
        // file; otherwise get() below would wait forever. O_NONBLOCK keeps this open from blocking
        // in turn if the reader has left.
        ADD_FAILURE() << "blocked reading a FIFO";
        ::close(::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(reading.get(), std::nullopt);

    EXPECT_EQ(AppBundles::bundleOfExecutable(QStringLiteral("/opt/X.app/Contents/MacOS/x")),
              QStringLiteral("/opt/X.app"));
    // With bundles inside each other the innermost one counts, so the program belongs to Y.app and
    // not to X.app.
    EXPECT_EQ(AppBundles::bundleOfExecutable(QStringLiteral("/opt/X.app/Contents/Helpers/Y.app/Contents/MacOS/y")),
              QStringLiteral("/opt/X.app/Contents/Helpers/Y.app"));
    EXPECT_EQ(AppBundles::bundleOfExecutable(QStringLiteral("/usr/bin/bash")), std::nullopt);
    // Nothing stands before the ending, so ".app" is a hidden folder and not a bundle.
    EXPECT_EQ(AppBundles::bundleOfExecutable(QStringLiteral("/opt/.app/Contents/MacOS/x")), std::nullopt);
    EXPECT_TRUE(AppBundles::hasAppExtension(QStringLiteral("/x/Y.APP/")));
    EXPECT_FALSE(AppBundles::hasAppExtension(QStringLiteral("/x/app")));
}

// A fixture proc tree: numbered folders with a status file and an exe link.
void addProcess(const QString& proc, int pid, uid_t uid, const QString& exe)
{
    const QString base = proc + u'/' + QString::number(pid);
    // The kernel lists the real, effective, saved and file system user ids on this line; here all
    // four are the same.
    writeFile(base + QStringLiteral("/status"), QStringLiteral("Name:\tx\nUid:\t%1\t%1\t%1\t%1\n").arg(uid).toUtf8());
    if (!exe.isEmpty())
        ::symlink(QFile::encodeName(exe).constData(), QFile::encodeName(base + QStringLiteral("/exe")).constData());
}

// Six numbered processes with a user id and one without lead to three results. 12 and 16 belong to
// other users, 13 has no executable, 14 tells no user, and "self" is no number.
TEST(RunningApps, ProcessesOfTheUserWithBundlesFromTheirExecutables)
{
    QTemporaryDir dir;
    const QString proc = dir.path() + QStringLiteral("/proc");
    const QString app = makeBundle(dir.path() + QStringLiteral("/Player.app"), QStringLiteral("com.example.Player"));
    writeFile(app + QStringLiteral("/Contents/MacOS/player"), "#!/bin/sh\n");
    addProcess(proc, 10, 1000, app + QStringLiteral("/Contents/MacOS/player"));
    // The kernel adds " (deleted)" to the link's target once the program's file is gone, as after
    // an update. The suffix must be cut off, or both path and name would be wrong.
    addProcess(proc, 11, 1000, QStringLiteral("/usr/bin/editor (deleted)"));
    addProcess(proc, 12, 1001, QStringLiteral("/usr/bin/other-user"));
    addProcess(proc, 13, 1000, QString());  // kernel thread: no executable
    writeFile(proc + QStringLiteral("/self/status"), "Uid:\t1000\n");
    writeFile(proc + QStringLiteral("/14/status"), "Name:\tno uid line\n");
    // The uid is read from its own line wherever it comes, and whole: 10001 is not 1000.
    addProcess(proc, 15, 1000, QStringLiteral("/usr/bin/long-named"));
    // Replaces the short file written just before. The long name moves the Uid line more than 900
    // bytes into the file, so reading only a small first piece would lose the process.
    writeFile(proc + QStringLiteral("/15/status"),
              "Name:\t" + QByteArray(900, 'n') + "\nUmask:\t0022\nState:\tS\nUid:\t1000\t1000\t1000\t1000\n");
    addProcess(proc, 16, 10001, QStringLiteral("/usr/bin/longer-uid"));

    QList<RunningApp> apps = ProcRunningApps(proc, 1000).list();
    std::sort(apps.begin(), apps.end(), [](const RunningApp& a, const RunningApp& b) { return a.pid < b.pid; });
    ASSERT_EQ(apps.size(), 3);
    EXPECT_EQ(apps[0].pid, 10);
    EXPECT_EQ(apps[0].bundleIdentifier, QStringLiteral("com.example.Player"));
    EXPECT_EQ(apps[0].bundlePath, app);
    EXPECT_EQ(apps[0].localizedName, QStringLiteral("player"));
    EXPECT_EQ(apps[1].pid, 11);
    EXPECT_EQ(apps[1].executablePath, QStringLiteral("/usr/bin/editor"));
    EXPECT_EQ(apps[1].localizedName, QStringLiteral("editor"));
    EXPECT_TRUE(apps[1].bundleIdentifier.isEmpty());
    EXPECT_TRUE(apps[1].bundlePath.isEmpty());
    EXPECT_EQ(apps[2].pid, 15);
}

TEST(RunningApps, TheRealProcFindsThisProcess)
{
    const QList<RunningApp> apps = RunningApps::system().list();
    const auto self =
        std::find_if(apps.begin(), apps.end(), [](const RunningApp& app) { return app.pid == qint64(::getpid()); });
    ASSERT_NE(self, apps.end());
    // Compared with the target of the test's own exe link, so the test binary may have any name.
    EXPECT_EQ(self->localizedName, QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).fileName());
}

}  // namespace
