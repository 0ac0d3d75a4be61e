#include "apps/AppBundles.h"
#include "apps/FlatpakInstallations.h"
#include "apps/RunningApps.h"
#include "rules/RuleCategory.h"
#include "scan/KnownAppFolders.h"
#include "scan/ResidueScanner.h"
#include "scan/ScanEngine.h"
#include "support/TempHome.h"

#include "ScanFixtures.h"

#include <gtest/gtest.h>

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
    app.folders = {"~/.mozilla/firefox", "~/.var/app/org.mozilla.firefox/.mozilla/firefox", "~/.ssh/firefox",
                   "$XDG_DOCUMENTS_DIR/xwechat_files", "~/../elsewhere", "~/Pictures/app", "~/.config/QQ"};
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
    const QString tarball = writeFixtureFile(home.path(".local/share/applications/mozilla-tarball.desktop"),
                                             "[Desktop Entry]\nType=Application\nName=F\nExec=" +
                                                 QFile::encodeName(home.path("firefox/firefox")) + " %u\n");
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
            apps.pathsByIdentifier = {
                {QString::fromLatin1(c.installedId), {QString(c.installedId) == "mozilla-tarball" ? tarball : launcher}}};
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
