#include "apps/AppBundles.h"
#include "apps/FlatpakInstallations.h"
#include "apps/RunningApps.h"
#include "rules/RuleCategory.h"
#include "scan/KnownAppFolders.h"
#include "scan/ResidueScanner.h"
#include "scan/ScanEngine.h"
#include "platform/system/FolderUsers.h"
#include "support/TempHome.h"

#include "ScanFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// A rule set whose one item cleans the caches of "Editor", known by its Flatpak id and launcher id, and an
// uninstall-residue action.
CleanupRuleSet editorRules()
{
    RuleItem editor = makeItem(QStringLiteral("app.editor"),
                               {makeAction(QStringLiteral("app.editor.cache"),
                                           {absPath(QStringLiteral("~/.cache/editor/*/cache"), 0),
                                            absPath(QStringLiteral("~/.var/app/org.example.Editor/cache/x"), 0)},
                                           ActionType::appcache)});
    editor.detect = DetectRule{.bundleIds = QStringList{"org.example.Editor", "editor"}};
    RuleCategory category;
    category.id = QStringLiteral("apps");
    category.items = {editor};
    CleanupRuleSet rules = CleanupRuleSet::empty();
    rules.categories = {category};
    return rules;
}

QStringList relativePaths(const QList<ScanEngine::MatchedFile>& matches, const QString& home)
{
    QStringList out;
    for (const auto& match : matches)
        out << match.path.mid(home.size() + 1);
    out.sort();
    return out;
}

}  // namespace

TEST(KnownAppFolders, FoldersAreCutBeforeTheirWildcardsAndStayInTheHome)
{
    EXPECT_EQ(KnownAppFolders::beforeWildcards("~/.cache/mozilla/firefox/*/cache2"), "~/.cache/mozilla/firefox");
    EXPECT_EQ(KnownAppFolders::beforeWildcards("~/.cache/app-[0-9]/x"), "~/.cache");
    EXPECT_EQ(KnownAppFolders::beforeWildcards("~/*/x"), "~");

    TempHome home;
    KnownApp app;
    app.folders = {"~/.mozilla/firefox", "~/.var/app/org.mozilla.firefox/.mozilla/firefox",
                   "~/.ssh/firefox",     "$XDG_DOCUMENTS_DIR/xwechat_files",
                   "~/../elsewhere",     "~/Pictures/app",
                   "~/.config/QQ"};
    EXPECT_EQ(KnownAppFolders::nativeFolders(app, home.home()),
              (QStringList{home.path(".mozilla/firefox"), home.path(".config/QQ")}));
}

// A folder the rule set or the catalogue knows for an app is a leftover once no build of that app is installed
// or runs; never one that is a link, nor one in the user's documents.
TEST(ResidueKnownFolders, FoldersOfAppsNoBuildOfWhichIsInstalledOrRuns)
{
    TempHome home;
    for (const char* file : {".mozilla/firefox/abc.default/prefs.js", ".cache/editor/p1/cache/blob",
                             "Documents/xwechat_files/chat.db", ".config/QQ/qq.db"})
        writeFixtureFile(home.path(QString::fromLatin1(file)), QByteArray(4096, 'x'));
    writeFixtureFile(home.path("elsewhere/Chrome/prefs"), QByteArray(4096, 'c'));
    QDir().mkpath(home.path(".config"));
    ASSERT_EQ(::symlink(QFile::encodeName(home.path("elsewhere/Chrome")).constData(),
                        QFile::encodeName(home.path(".config/google-chrome")).constData()),
              0);
    const QString launcher = writeFixtureFile(home.path(".local/share/applications/firefox.desktop"));
    // A launcher entry named otherwise whose program is Firefox's.
    const QString tarball = writeFixtureFile(
        home.path(".local/share/applications/mozilla-tarball.desktop"),
        "[Desktop Entry]\nType=Application\nName=F\nExec=" + QFile::encodeName(home.path("firefox/firefox")) + " %u\n");
    setTreeModified(home.home(), QDateTime::currentDateTime().addYears(-1));
    const RuleAction action = makeAction(QStringLiteral("residue"), {absPath(QStringLiteral("~/Library/Caches"), 1)},
                                         ActionType::uninstallresidue);
    ScanEngine engine(editorRules(), HomeDirectoryScope::current());

    const struct {
        const char* what;
        const char* installedId;  // a launcher or Flatpak id with its file present
        const char* runningId;
        QStringList leftovers;
    } cases[] = {
        {"nothing installed", nullptr, nullptr, {".cache/editor", ".config/QQ", ".mozilla/firefox"}},
        {"Firefox's launcher entry", "firefox", nullptr, {".cache/editor", ".config/QQ"}},
        {"an entry starting Firefox's program", "mozilla-tarball", nullptr, {".cache/editor", ".config/QQ"}},
        {"the Editor Flatpak", "org.example.Editor", nullptr, {".config/QQ", ".mozilla/firefox"}},
        {"QQ running", nullptr, "qq", {".cache/editor", ".mozilla/firefox"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeInstalledApps apps;
        if (c.installedId)
            apps.pathsByIdentifier = {{QString::fromLatin1(c.installedId),
                                       {QString(c.installedId) == "mozilla-tarball" ? tarball : launcher}}};
        FakeRunningApps running;
        if (c.runningId) {
            RunningApp app;
            app.pid = 42;
            app.identifiers = {QString::fromLatin1(c.runningId)};
            running.apps = {app};
        }
        const auto output =
            ResidueScanner::scanUninstallResidue(engine, action, apps, running, FakeFlatpakInstallations());
        EXPECT_EQ(relativePaths(output.matches, home.home()).join(u'|'), c.leftovers.join(u'|'));
    }
}

// Browser profiles of a Firefox and a Chrome that no launcher or program on PATH knows (run from a tarball, or
// by another system sharing the home) are leftovers only when nothing shows them in use.
TEST(ResidueKnownFolders, AProfileInUseIsNeverOffered)
{
    const RuleAction action = makeAction(QStringLiteral("residue"), {absPath(QStringLiteral("~/Library/Caches"), 1)},
                                         ActionType::uninstallresidue);
    const QString firefox = QStringLiteral(".mozilla/firefox");
    const QString chrome = QStringLiteral(".config/google-chrome");
    const QString both = firefox + u'|' + chrome;
    const struct {
        const char* home;
        std::function<void(TempHome&)> use;  // what the running (or recent) session left
        QString leftovers;
    } cases[] = {
        {"abandoned a year ago", [](TempHome&) {}, chrome + u'|' + firefox},
        {"Firefox's lock link",
         [](TempHome& home) {
             ASSERT_EQ(::symlink("127.0.1.1:+4242", QFile::encodeName(home.path(".mozilla/firefox/abc.default/lock"))),
                       0);
         },
         chrome},
        {"Chrome's singleton lock",
         [](TempHome& home) {
             ASSERT_EQ(::symlink("otherhost-4242", QFile::encodeName(home.path(".config/google-chrome/SingletonLock"))),
                       0);
         },
         firefox},
        {"a .parentlock left by a closed session",
         [](TempHome& home) {
             writeFixtureFile(home.path(".mozilla/firefox/abc.default/.parentlock"), "");
             setTreeModified(home.home(), QDateTime::currentDateTime().addYears(-1));
         },
         chrome + u'|' + firefox},
        {"written last week",
         [](TempHome& home) {
             setModified(home.path(".config/google-chrome/Default/Cookies"), QDateTime::currentDateTime().addDays(-7));
         },
         firefox},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home);
        TempHome home;
        for (const char* file :
             {".mozilla/firefox/abc.default/logins.json", ".mozilla/firefox/abc.default/places.sqlite",
              ".config/google-chrome/Default/Login Data", ".config/google-chrome/Default/Cookies"})
            writeFixtureFile(home.path(QString::fromLatin1(file)), QByteArray(4096, 'p'));
        setTreeModified(home.home(), QDateTime::currentDateTime().addYears(-1));
        c.use(home);
        ScanEngine engine(editorRules(), HomeDirectoryScope::current());
        const auto output = ResidueScanner::scanUninstallResidue(engine, action, FakeInstalledApps(), FakeRunningApps(),
                                                                 FakeFlatpakInstallations());
        QStringList found = relativePaths(output.matches, home.home());
        found.removeAll(QStringLiteral(".cache/editor"));
        EXPECT_EQ(found.join(u'|'), c.leftovers);
    }

    // A live session: Firefox holds its .parentlock locked; a process has a file of Chrome's open. The process
    // is this test, which the real look at /proc is told is someone else.
    TempHome home;
    for (const char* file : {".mozilla/firefox/abc.default/.parentlock", ".config/google-chrome/Default/Login Data"})
        writeFixtureFile(home.path(QString::fromLatin1(file)), QByteArray(4096, 'p'));
    setTreeModified(home.home(), QDateTime::currentDateTime().addYears(-1));
    ScanEngine engine(editorRules(), HomeDirectoryScope::current());
    const ProcFolderUsers users(QStringLiteral("/proc"), ::getuid(), 0);
    const auto scan = [&] {
        const auto output = ResidueScanner::scanUninstallResidue(engine, action, FakeInstalledApps(), FakeRunningApps(),
                                                                 FakeFlatpakInstallations(), users);
        return relativePaths(output.matches, home.home()).join(u'|');
    };
    EXPECT_EQ(scan(), chrome + u'|' + firefox);
    {
        QFile lock(home.path(".mozilla/firefox/abc.default/.parentlock"));
        ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
        ASSERT_EQ(::flock(lock.handle(), LOCK_EX | LOCK_NB), 0);
        QFile open(home.path(".config/google-chrome/Default/Login Data"));
        ASSERT_TRUE(open.open(QIODevice::ReadOnly));
        // Both are held by this process, so the open file alone already keeps both out.
        EXPECT_EQ(scan(), QString());
        // Firefox's lock is seen without the processes: the file is locked.
        const FakeFolderUsers nobody;
        const auto output = ResidueScanner::scanUninstallResidue(engine, action, FakeInstalledApps(), FakeRunningApps(),
                                                                 FakeFlatpakInstallations(), nobody);
        EXPECT_EQ(relativePaths(output.matches, home.home()).join(u'|'), chrome);
    }
    EXPECT_EQ(scan(), chrome + u'|' + firefox);
}
