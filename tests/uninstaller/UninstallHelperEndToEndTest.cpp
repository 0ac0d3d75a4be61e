#include "support/FixtureApp.h"
#include "support/HelperHarness.h"
#include "support/SystemFolders.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

const QString kAction = QStringLiteral("com.hollisk.quorvane.authhelper.manage");

bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

void chownTree(const HelperHarness& h, const QString& top)
{
    ::lchown(QFile::encodeName(top).constData(), h.uid(), h.gid());
    QDirIterator it(top, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ::lchown(QFile::encodeName(it.next()).constData(), h.uid(), h.gid());
}

struct Outcome {
    int status = -1;
    QStringList entries, logs, failures;
    QString removedApp, helperRequired, helperRequiredText;
};

Outcome parse(const HelperHarness::Run& run)
{
    Outcome out;
    out.status = run.status;
    for (const QString& line : run.output.split(u'\n', Qt::SkipEmptyParts)) {
        const QString word = line.section(u' ', 0, 0), rest = line.section(u' ', 1);
        if (word == u"entry")
            out.entries << rest;
        else if (word == u"log")
            out.logs << rest;
        else if (word == u"failure")
            out.failures << rest;
        else if (word == u"removedApp")
            out.removedApp = rest;
        else if (word == u"helperRequired")
            out.helperRequired = rest;
        else if (word == u"helperRequiredText")
            out.helperRequiredText = rest;
    }
    return out;
}

}  // namespace

// The test user uninstalls an app whose launch daemon is root's: without the helper ready the daemon stays
// and nothing reaches the helper; with it ready the daemon goes through the helper into the user's Trash,
// owned by the user, beside the bundle and the user's own leftovers.
TEST(UninstallHelperEndToEnd, RootOwnedLaunchDaemonGoesThroughTheHelper)
{
    if (const auto missing = HelperHarness::missingPrerequisite())
        GTEST_SKIP() << missing->toStdString();
    SystemFolders folders;  // outlives the harness, which removes the files made in them
    auto started =
        HelperHarness::start(QStringLiteral(TARNWICK_UNINSTALL_ITEST_HELPER), QStringLiteral(TARNWICK_POLKIT_POLICY));
    ASSERT_TRUE(started) << started.error().toStdString();
    HelperHarness& h = **started;
    ASSERT_TRUE(h.listen());
    ASSERT_TRUE(h.startActivator());
    ASSERT_TRUE(h.grantUser(kAction));

    const QString id = "com.example.tarnwick-itest-" + h.tag();
    const QString home = h.home();
    const QString appPath = home + "/Applications/Editor.app";
    const QString cache = home + "/Library/Caches/" + id;
    const QString daemon = "/Library/LaunchDaemons/" + id + ".plist";
    ASSERT_TRUE(folders.make("/Library/LaunchDaemons"));
    const auto install = [&] {
        FixtureApp fixture;
        fixture.info = {{"CFBundleIdentifier", id}, {"CFBundleName", "Editor"}, {"CFBundleShortVersionString", "1.0"}};
        fixture.create(appPath);
        writeFixtureFile(cache + "/cache.db", QByteArray(4096, 'c'));
        chownTree(h, home + "/Applications");
        chownTree(h, home + "/Library");
        writeFixtureFile(daemon, plistBytes(QVariantMap{{"Label", id}}, PlistFormat::xml));
        ::chown(QFile::encodeName(daemon).constData(), 0, 0);
        ::chmod(QFile::encodeName(daemon).constData(), 0644);
    };
    h.removeLater(daemon);
    const QString trashFiles = home + "/.local/share/Trash/files";
    h.removeLater(trashFiles + "/" + id + ".plist");
    const QStringList expectedEntries = {"appBundle 0 " + appPath, "caches 0 " + cache, "backgroundItems 1 " + daemon};

    // Not ready: the service manager finds no helper socket. The admin item fails, the rest goes.
    install();
    const Outcome without = parse(
        h.runAsUser(QByteArray(TARNWICK_UNINSTALL_ITEST_PROGRAM),
                    {QFile::encodeName(h.socketPath()), QFile::encodeName(h.base() + "/no-helper.sock"), id.toUtf8()}));
    ASSERT_EQ(without.status, 0) << without.logs.join(u'\n').toStdString();
    EXPECT_EQ(without.entries, expectedEntries);
    // The account has no language of its own: the texts are the English table's.
    ASSERT_EQ(without.helperRequiredText, "Needs the privileged helper.");
    EXPECT_EQ(without.failures, QStringList({daemon + '\t' + without.helperRequiredText}));
    EXPECT_EQ(without.helperRequired, "1");
    EXPECT_EQ(without.removedApp, "1");
    EXPECT_TRUE(exists(daemon));
    EXPECT_FALSE(exists(appPath));
    const QStringList failedLine = without.logs.filter(QStringLiteral(" kind=backgroundItems "));
    ASSERT_EQ(failedLine.size(), 1) << without.logs.join(u'\n').toStdString();
    EXPECT_TRUE(failedLine[0].startsWith("clean uninstall.item app=" + id + " kind=backgroundItems path=" + daemon +
                                         " bytes="));
    EXPECT_TRUE(failedLine[0].endsWith(" result=failed reason=" + without.helperRequiredText))
        << failedLine[0].toStdString();
    // Nothing reached the socket: the activator never started the helper, which would have idled out.
    EXPECT_EQ(h.waitForActivator(3000ms), -1);

    // Ready: the daemon goes through the helper.
    QDir(trashFiles).removeRecursively();
    QDir(home + "/.local/share/Trash/info").removeRecursively();
    install();
    const Outcome with =
        parse(h.runAsUser(QByteArray(TARNWICK_UNINSTALL_ITEST_PROGRAM),
                          {QFile::encodeName(h.socketPath()), QFile::encodeName(h.socketPath()), id.toUtf8()}));
    ASSERT_EQ(with.status, 0) << with.logs.join(u'\n').toStdString();
    EXPECT_EQ(with.entries, expectedEntries);
    EXPECT_EQ(with.failures, QStringList()) << with.logs.join(u'\n').toStdString();
    EXPECT_EQ(with.helperRequired, "0");
    EXPECT_EQ(with.removedApp, "1");
    for (const QString& path : {appPath, cache, daemon})
        EXPECT_FALSE(exists(path)) << path.toStdString();
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(trashFiles + "/" + id + ".plist").constData(), &st), 0);
    EXPECT_EQ(st.st_uid, h.uid());
    const QStringList items = with.logs.filter(QStringLiteral("clean uninstall.item "));
    ASSERT_EQ(items.size(), 3) << with.logs.join(u'\n').toStdString();
    for (const QString& line : items)
        EXPECT_TRUE(line.endsWith(" result=trashed")) << line.toStdString();
    EXPECT_EQ(items.filter(" kind=backgroundItems path=" + daemon + " ").size(), 1) << items.join(u'\n').toStdString();
    EXPECT_TRUE(with.logs.last().startsWith("clean uninstall.done app=" + id + " quit=true removedApp=true items=3 "))
        << with.logs.last().toStdString();

    const auto listed = h.runAsUser(QFile::encodeName(QStandardPaths::findExecutable("trash-list")), {});
    QStringList originals;
    for (const QString& line : listed.output.split(u'\n', Qt::SkipEmptyParts))
        originals << line.section(u' ', 2);
    originals.sort();
    EXPECT_EQ(originals, QStringList({daemon, appPath, cache}));
}
