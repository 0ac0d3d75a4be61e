/*
 * Runs the scanners for other caches, uninstall residue, broken launch items, languages and device
 * backups against a temporary home, with fakes standing in for running apps, installed apps and
 * Flatpak installations. A test lays out fixture files, builds a rule action naming the folders to
 * look in, calls a scanner and compares the matches by path, order, size and protection. The last
 * tests go through the engine itself, to show that it hands each action to the right scanner and
 * shares what it learned about installed apps within one scan. Fixture times must be set after the
 * last write, because writing renews them.
 */
#include "apps/AppBundles.h"
#include "apps/FlatpakInstallations.h"
#include "apps/RunningApps.h"
#include "scan/IosBackupScanner.h"
#include "scan/LanguageScanner.h"
#include "scan/LaunchItemScanner.h"
#include "scan/OtherCachesScanner.h"
#include "scan/ResidueScanner.h"
#include "scan/ScanEngine.h"
#include "scan/ScanPaths.h"
#include "scan/ScanFacts.h"
#include "support/PlistFixtures.h"
#include "support/TempHome.h"

#include "ScanFixtures.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

QByteArray xmlPlist(const QString& body)
{
    return xmlDictPlist(body);
}
QByteArray toBinary(const QByteArray& xml)
{
    return binaryFromXmlPlist(xml);
}

// Keeps the order of the matches, so a test can check the ranking by size as well as the
// selection.
QStringList pathsOf(const QList<ScanEngine::MatchedFile>& matches)
{
    QStringList paths;
    for (const auto& match : matches)
        paths.append(match.path);
    return paths;
}

// The last path component is enough where the entries of a test have distinct names.
QStringList namesOf(const QList<ScanEngine::MatchedFile>& matches)
{
    QStringList names;
    for (const auto& match : matches)
        names.append(match.path.section(u'/', -1));
    return names;
}

// Runs fn on another thread; a reader still blocked on the FIFO after the wait fails the test and is
// released by opening the FIFO for writing.
template <typename F>
auto withoutBlockingOn(const QString& fifo, F fn)
{
    // launch::async forces a separate thread; with a deferred launch fn would run only inside get,
    // on this thread, and the wait could never see it finish.
    auto future = std::async(std::launch::async, fn);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "blocked reading " << fifo.toStdString();
        // With O_NONBLOCK this open fails at once when nobody is reading, instead of hanging the
        // test too. If a reader is blocked, opening and closing the write end lets it go on to end
        // of file.
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
    }
    // Waits for the thread without a limit, so a blocked reader must have been released before
    // this point.
    return future.get();
}

// Builds a running app with only the fields the scanners compare. An empty id stands for a plain
// process such as bash, which has a name but no bundle.
RunningApp runningApp(const QString& id, const QString& name, const QString& bundlePath = {})
{
    RunningApp app;
    app.pid = 42;
    app.bundleIdentifier = id;
    app.localizedName = name;
    app.bundlePath = bundlePath;
    return app;
}

// Members are built in the order declared, so the temporary home must stay above the engine, whose
// scope is taken from the current home while it is constructed.
class SpecialScannersTest : public ::testing::Test {
protected:
    TempHome home;
    ScanEngine engine{rulesWithFilters(), HomeDirectoryScope::current()};

    QString caches() const { return home.path(QStringLiteral("Library/Caches")); }
    // A folder holding one file of `bytes` bytes.
    QString cacheFolder(const QString& name, qsizetype bytes = 4096)
    {
        writeFixtureFile(caches() + u'/' + name + QStringLiteral("/data"), QByteArray(bytes, 'x'));
        return caches() + u'/' + name;
    }
};

// ---- other caches ----

TEST(OtherCaches, RunningApplicationKeysAreLowerCased)
{
    // The first app gives three keys: its identifier, its name and its bundle folder's name
    // without ".app", all in lower case. The last one has neither identifier nor name and must not
    // add an empty key.
    FakeRunningApps apps;
    apps.apps = {runningApp(QStringLiteral("com.Example.Player"), QStringLiteral("Player"),
                            QStringLiteral("/Applications/Music Box.app")),
                 runningApp(QString(), QStringLiteral("bash")), runningApp(QString(), QString())};
    const auto keys = OtherCachesScanner::runningApplicationKeys(apps);
    EXPECT_EQ(keys.bundleIDs, (QSet<QString>{"com.example.player"}));
    EXPECT_EQ(keys.names, (QSet<QString>{"player", "music box", "bash"}));
    const auto none = OtherCachesScanner::runningApplicationKeys(FakeRunningApps());
    EXPECT_TRUE(none.bundleIDs.isEmpty() && none.names.isEmpty());
}

TEST(OtherCaches, FoldersOfRunningApplications)
{
    // Both sets are given in lower case, as runningApplicationKeys returns them; the folder name
    // is the side that may come in any case.
    const QSet<QString> ids{"com.example.player"};
    const QSet<QString> names{"player"};
    // A folder belongs to a running app when it equals the identifier, extends it or is a leading
    // part of it, always cut at a dot: "com.example.player.updater" and "com" match,
    // "com.example.playerx" does not. The vendor part alone, "example", also matches, while an app
    // name must match whole, so "player-updates" is free.
    const struct {
        const char* folder;
        bool running;
    } cases[] = {
        {"com.example.player", true},
        {"com.example.player.updater", true},
        {"com.example", true},
        {"example", true},
        {"player", true},
        {"Player", true},
        {"COM.EXAMPLE.PLAYER", true},
        {"player-updates", false},
        {"com", true},
        {"com.example.playerx", false},
        {"example.player", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OtherCachesScanner::isRunningAppCache(QString::fromUtf8(c.folder), ids, names), c.running)
            << c.folder;
    // The vendor part counts only for identifiers of three parts or more.
    EXPECT_FALSE(OtherCachesScanner::isRunningAppCache(QStringLiteral("example"), {"com.example"}, {}));
    // Empty parts do not count: "com..example.x" is read as com, example, x, which makes "example"
    // the vendor part. Were the empty part kept, the second part would be blank and nothing would
    // match.
    EXPECT_TRUE(OtherCachesScanner::isRunningAppCache(QStringLiteral("example"), {"com..example.x"}, {}));
}

TEST_F(SpecialScannersTest, OtherCachesMatchesForeignSubfoldersLargestFirst)
{
    // Left out as Apple's own, while com.applesoftware.x on the next line stays in: the prefix has
    // to end at a dot.
    cacheFolder(QStringLiteral("com.apple.Safari"));
    cacheFolder(QStringLiteral("com.applesoftware.x"), 4096);
    cacheFolder(QStringLiteral("JetBrains"));
    // Gets two sub-caches below, so its total is five files of 4096 bytes. A ranking by direct
    // contents alone would see only three.
    cacheFolder(QStringLiteral("Google"), 3 * 4096);
    cacheFolder(QStringLiteral("com.example.player"));
    cacheFolder(QStringLiteral("Kept"));
    cacheFolder(QStringLiteral("big"), 7 * 4096);  // above Google with its two sub-caches (5 x 4096)
    // From here on come entries that must not be offered: an empty folder, one holding only empty
    // folders, a plain file, a hidden folder and a link to a folder that is itself offered.
    makeFixtureDir(caches() + QStringLiteral("/empty"));
    makeFixtureDir(caches() + QStringLiteral("/nested-empty/a/b"));
    writeFixtureFile(caches() + QStringLiteral("/plain-file"), QByteArray(4096, 'x'));
    writeFixtureFile(caches() + QStringLiteral("/.hidden/data"), QByteArray(4096, 'x'));
    ASSERT_EQ(::symlink(QFile::encodeName(caches() + QStringLiteral("/big")).constData(),
                        QFile::encodeName(caches() + QStringLiteral("/link-to-big")).constData()),
              0);
    writeFixtureFile(caches() + QStringLiteral("/Google/AndroidStudio2024.1/data"), QByteArray(4096, 'x'));
    writeFixtureFile(caches() + QStringLiteral("/Google/Chrome/data"), QByteArray(4096, 'x'));

    // Lists the direct subfolders of the caches folder. "Kept" is excluded by the action itself,
    // whereas com.example.player is excluded because its app is running.
    RuleAction action =
        makeAction(QStringLiteral("other"), {absPath(QStringLiteral("~/Library/Caches"), 1)}, ActionType::othercaches);
    action.excludedNames = QStringList{QStringLiteral("Kept")};
    FakeRunningApps apps;
    apps.apps = {runningApp(QStringLiteral("com.example.player"), QStringLiteral("Player"))};

    const auto output = OtherCachesScanner::scanOtherCaches(engine, action, apps);
    EXPECT_FALSE(output.isIncomplete);
    // Compared unsorted, since the order is part of the result: 7, 5 and 1 times 4096 bytes of
    // file data.
    EXPECT_EQ(namesOf(output.matches), (QStringList{"big", "Google", "com.applesoftware.x"}));
    // Nothing among these caches is protected, so all of the size can be reclaimed. The identity
    // must equal the one ScanPaths gives for the same path at this moment.
    for (const auto& match : output.matches) {
        EXPECT_TRUE(match.isDirectory);
        EXPECT_EQ(match.reclaimableBytes, match.sizeBytes);
        EXPECT_GT(match.logicalBytes, 0);
        EXPECT_EQ(match.fileIdentity, ScanPaths::fileIdentity(match.path));
        EXPECT_FALSE(match.note.has_value());
    }

    // Listing inside ~/Library/Caches/Google: the Android Studio cache is an IDE's.
    action.paths = {absPath(QStringLiteral("~/Library/Caches/Google"), 1)};
    // The file lying directly in Google is no subfolder, so Chrome remains once the Android Studio
    // folder is left out.
    EXPECT_EQ(namesOf(OtherCachesScanner::scanOtherCaches(engine, action, apps).matches), QStringList{"Chrome"});
}

// A path that exists but cannot be listed may hide findings, so the scan reports itself
// incomplete. A path that does not exist has nothing to find and leaves the scan complete.
TEST_F(SpecialScannersTest, OtherCachesIncompleteOnlyForExistingUnlistablePaths)
{
    writeFixtureFile(home.path(QStringLiteral("Library/a-file")));
    // The same action is given to both scanners, since both must treat an unlistable folder alike;
    // the action type plays no part when a scanner is called directly.
    const RuleAction onFile =
        makeAction(QStringLiteral("o"), {absPath(QStringLiteral("~/Library/a-file"), 1)}, ActionType::othercaches);
    EXPECT_TRUE(OtherCachesScanner::scanOtherCaches(engine, onFile, FakeRunningApps()).isIncomplete);
    EXPECT_TRUE(
        ResidueScanner::scanUninstallResidue(engine, onFile, FakeInstalledApps(), FakeRunningApps()).isIncomplete);

    const RuleAction onNothing =
        makeAction(QStringLiteral("o"), {absPath(QStringLiteral("~/Library/none"), 1)}, ActionType::othercaches);
    EXPECT_FALSE(OtherCachesScanner::scanOtherCaches(engine, onNothing, FakeRunningApps()).isIncomplete);
    EXPECT_FALSE(
        ResidueScanner::scanUninstallResidue(engine, onNothing, FakeInstalledApps(), FakeRunningApps()).isIncomplete);
}

// ---- uninstall residue ----

TEST(Residue, IdentifiersFromEntryNames)
{
    // A prefix of ten characters and a dot goes first, then "group." or "groups.", then one known
    // suffix: "ABCDE12345.group.com.example.tool" becomes "com.example.tool", and of two ".plist"
    // endings one stays. What is left needs three non-empty parts, so "com.example" gives none.
    // The lower-case and nine-character prefixes are not removed and count as ordinary parts.
    const struct {
        const char* name;
        const char* id;  // nullptr: none
    } cases[] = {
        {"ABCDE12345.com.example.tool", "com.example.tool"},
        {"group.com.example.tool", "com.example.tool"},
        {"groups.com.example.tool", "com.example.tool"},
        {"com.example.tool.savedState", "com.example.tool"},
        {"com.example.tool.plist", "com.example.tool"},
        {"com.example.tool.binarycookies", "com.example.tool"},
        {"com.example.tool.plist.plist", "com.example.tool.plist"},
        {"ABCDE12345.group.com.example.tool", "com.example.tool"},
        {"com.example.my-tool_2", "com.example.my-tool_2"},
        {"com.例子.工具", "com.例子.工具"},
        {"abcde12345.com.example.tool", "abcde12345.com.example.tool"},
        {"ABCDE1234.com.example", "ABCDE1234.com.example"},  // nine characters are no team prefix
        {"com.example", nullptr},
        {"com..example.tool", nullptr},
        {"1com.example.tool", nullptr},
        {"com.example.my tool", nullptr},
        {"com.example.tool.", nullptr},
        {"com.example.to+ol", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto id = ResidueScanner::residueBundleIdentifier(QString::fromUtf8(c.name));
        // nullptr marks a name without an identifier, which has to come back as nullopt and not as
        // an empty text.
        if (c.id)
            EXPECT_EQ(id, QString::fromUtf8(c.id)) << c.name;
        else
            EXPECT_EQ(id, std::nullopt) << c.name;
    }
}

TEST(Residue, AppleIdentifiers)
{
    // The comparison is case-sensitive and the prefix must end at a dot, so "com.Apple.Music" and
    // "com.applesoftware.x" are not Apple's. Only one group prefix is taken off, which is why
    // "group.group.com.apple.x" is not recognised.
    const struct {
        const char* id;
        bool apple;
    } cases[] = {
        {"com.apple.Music", true},          {"group.com.apple.notes", true}, {"groups.com.apple.x", true},
        {"developer.apple.wwdc", true},     {"apple.thing.x", true},         {"com.apple", true},
        {"com.applesoftware.x", false},     {"com.Apple.Music", false},      {"org.apple.x", false},
        {"group.group.com.apple.x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResidueScanner::isAppleIdentifier(QString::fromUtf8(c.id)), c.apple) << c.id;
}

TEST(Residue, InstalledOrRelated)
{
    QTemporaryDir dir;
    // A copy in a Trash does exist on disk, yet it must not make its app count as installed.
    const QString trashed = makeFixtureDir(dir.path() + QStringLiteral("/.Trash/Updater.app"));
    const QString launchable = makeFixtureDir(dir.path() + QStringLiteral("/Apps/Sync.app"));
    FakeInstalledApps apps;
    // com.other.sync has one path that is gone and one that exists; a single existing path is
    // enough. com.other.gone has only the missing one and counts as removed.
    apps.pathsByIdentifier = {{"com.example.updater", {trashed}},
                              {"com.other.sync", {dir.path() + QStringLiteral("/missing.app"), launchable}},
                              {"com.other.gone", {dir.path() + QStringLiteral("/missing.app")}}};

    const QSet<QString> editor{"com.example.editor"};
    // An identifier is related when it equals an installed one, extends it, is a leading part of
    // it or shares its first two parts. With com.example.editor installed, com.example.updater is
    // related through "com.example", but com.examples.tool and net.example.editor are not. With
    // nothing installed, only the paths known for the identifier can save it.
    const struct {
        const char* id;
        QSet<QString> installed;
        bool related;
    } cases[] = {
        {"com.example.editor", editor, true},
        {"com.example.editor.plugins", editor, true},
        {"com.example.updater", editor, true},  // same vendor prefix
        {"com.example", {"com.example.editor.helper"}, true},
        {"com.example.editor", {"com.example.editor.helper"}, true},
        {"com.example.updater", {}, false},  // known only from a copy in a Trash
        {"com.other.sync", {}, true},
        {"com.other.gone", {}, false},
        {"com.examples.tool", editor, false},
        {"net.example.editor", editor, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResidueScanner::isInstalledOrRelated(QString::fromUtf8(c.id), c.installed, apps), c.related) << c.id;
}

TEST(Residue, InstalledIdentifiersFromTheApplicationFoldersAndRunningApps)
{
    FakeInstalledApps apps;
    // The empty identifier of an app without one must be dropped; in the set it would be an entry
    // that names no app.
    apps.identifiersByRoot = {{"/Applications", {"com.example.A", ""}},
                              {"/System/Applications", {"com.apple.Notes"}},
                              {"/authorised/home/Applications", {"com.example.mine"}}};
    FakeRunningApps running;
    running.apps = {runningApp(QStringLiteral("com.example.Running"), QStringLiteral("R")),
                    runningApp(QString(), QStringLiteral("bash"))};
    // The home folder is passed in, so the third root comes from that argument and not from the
    // environment. Identifiers keep their case here, unlike the lower-cased keys for running apps.
    EXPECT_EQ(ResidueScanner::installedBundleIdentifiers(apps, running, QStringLiteral("/authorised/home")),
              (QSet<QString>{"com.example.A", "com.apple.Notes", "com.example.mine", "com.example.Running"}));
}

TEST_F(SpecialScannersTest, ResidueMatchesEntriesOfApplicationsThatAreGone)
{
    // Two entries should survive, this folder and the com.gone.tool.plist file. The others are
    // related to an installed app, Apple's, excluded by name, without an identifier, or empty.
    cacheFolder(QStringLiteral("com.gone.big"), 5 * 4096);
    cacheFolder(QStringLiteral("com.example.editor"));
    cacheFolder(QStringLiteral("com.example.updater"));
    cacheFolder(QStringLiteral("com.apple.Music"));
    cacheFolder(QStringLiteral("group.com.apple.notes"));
    cacheFolder(QStringLiteral("com.gone.kept"));
    cacheFolder(QStringLiteral("JetBrains"));
    cacheFolder(QStringLiteral("no-identifier"));
    makeFixtureDir(caches() + QStringLiteral("/com.gone.empty"));
    writeFixtureFile(caches() + QStringLiteral("/com.gone.tool.plist"), QByteArray(2 * 4096, 'x'));

    // The two paths are spellings of one folder. Its entries must still be reported once, or their
    // bytes would be counted twice.
    RuleAction action =
        makeAction(QStringLiteral("residue"),
                   {absPath(QStringLiteral("~/Library/Caches"), 1), absPath(QStringLiteral("~/Library/./Caches"), 1)},
                   ActionType::uninstallresidue);
    action.excludedNames = QStringList{QStringLiteral("com.gone.kept")};
    FakeInstalledApps apps;
    // Only the editor is installed, but it also spares com.example.updater, which shares its
    // vendor prefix.
    apps.identifiersByRoot = {{home.path(QStringLiteral("Applications")), {"com.example.editor"}}};

    // Dates everything a year back. This has to follow the last write into the caches, since each
    // new entry renews the time of the folder around it.
    setTreeModified(caches(), QDateTime::currentDateTime().addYears(-1));
    const auto output = ResidueScanner::scanUninstallResidue(engine, action, apps, FakeRunningApps());
    EXPECT_FALSE(output.isIncomplete);
    // Largest first, 5 against 2 times 4096 bytes. The second match is a plain file, so residue is
    // not limited to folders.
    ASSERT_EQ(namesOf(output.matches), (QStringList{"com.gone.big", "com.gone.tool.plist"}));
    EXPECT_TRUE(output.matches[0].isDirectory);
    EXPECT_FALSE(output.matches[1].isDirectory);
    EXPECT_EQ(output.matches[1].logicalBytes, 2 * 4096);
}

// The Linux twin beside the action's folders: the data folders of Flatpak apps no installation holds.
TEST_F(SpecialScannersTest, ResidueFlatpakDataFoldersOfRemovedApps)
{
    const QString var = home.path(QStringLiteral(".var/app"));
    // Only org.gone.Editor should be offered: one app is still installed, one is running, "solo"
    // is no full identifier and com.apple.Thing is Apple's.
    for (const char* id : {"org.gone.Editor", "org.kept.Viewer", "org.running.Player", "solo", "com.apple.Thing"})
        writeFixtureFile(var + u'/' + QLatin1String(id) + QStringLiteral("/config/x"), QByteArray(4096, 'x'));
    // One megabyte behind a link among the data folders. Had the scan followed the link, this size
    // would show up in the result.
    writeFixtureFile(home.path(QStringLiteral("Documents/big")), QByteArray(1 << 20, 'd'));
    ASSERT_EQ(::symlink(QFile::encodeName(home.path(QStringLiteral("Documents"))).constData(),
                        QFile::encodeName(var + QStringLiteral("/org.gone.Linked")).constData()),
              0);
    FakeFlatpakInstallations flatpaks;
    flatpaks.list = {FlatpakApp{.id = QStringLiteral("org.kept.Viewer")}};
    FakeRunningApps running;
    RunningApp player = runningApp(QString(), QStringLiteral("player"));
    // The app is known by its list of identifiers while its bundle identifier is empty, so a check
    // of the bundle identifier alone would offer the data of a running app.
    player.identifiers = {QStringLiteral("org.running.Player"), QStringLiteral("player")};
    running.apps = {player};
    const RuleAction action = makeAction(QStringLiteral("residue"), {absPath(QStringLiteral("~/Library/Caches"), 1)},
                                         ActionType::uninstallresidue);
    // Comes after all the writes below this folder, for the same reason as in the test above.
    setTreeModified(var, QDateTime::currentDateTime().addYears(-1));
    const auto output = ResidueScanner::scanUninstallResidue(engine, action, FakeInstalledApps(), running, flatpaks);
    EXPECT_FALSE(output.isIncomplete);
    // A data folder that is a link is never followed: it frees nothing, so it is not offered.
    ASSERT_EQ(namesOf(output.matches), QStringList{"org.gone.Editor"});
    EXPECT_TRUE(output.matches[0].isDirectory);
    // Below the megabyte behind the link, so none of the linked data was counted into the match.
    EXPECT_LT(output.matches[0].sizeBytes, 1 << 20);
}

// Autostart entries and enabled user units whose program is gone are broken login items, as launch agents are.
TEST_F(SpecialScannersTest, BrokenAutostartEntriesAndUserUnits)
{
    const QString autostart = home.path(QStringLiteral(".config/autostart"));
    const QString units = home.path(QStringLiteral(".config/systemd/user"));
    const QByteArray gone = home.path(QStringLiteral("gone/tool")).toUtf8();
    // The command carries an argument, so the program has to be separated from " --tray" before
    // its path is looked up.
    writeFixtureFile(autostart + QStringLiteral("/gone.desktop"),
                     "[Desktop Entry]\nType=Application\nName=G\nExec=" + gone + " --tray\n");
    // The counterpart whose program exists, which must not be reported.
    writeFixtureFile(autostart + QStringLiteral("/fine.desktop"),
                     "[Desktop Entry]\nType=Application\nName=F\nExec=/bin/sh\n");
    writeFixtureFile(units + QStringLiteral("/gone.service"), "[Service]\nExecStart=" + gone + "\n");
    writeFixtureFile(units + QStringLiteral("/idle.service"), "[Service]\nExecStart=" + gone + "\n");  // not enabled
    // Enabled for two targets: both links go with the unit, or they would be left pointing at nothing.
    for (const QString& wants : {QStringLiteral("/default.target.wants"), QStringLiteral("/timers.target.wants")}) {
        makeFixtureDir(units + wants);
        // The target is relative to the folder that holds the link: "../gone.service" from
        // default.target.wants leads back to the unit file.
        ASSERT_EQ(::symlink("../gone.service", QFile::encodeName(units + wants + "/gone.service").constData()), 0);
    }
    const RuleAction action = makeAction(
        QStringLiteral("login"),
        {absPath(QStringLiteral("~/.config/autostart"), 1), absPath(QStringLiteral("~/.config/systemd/user"), 1)},
        ActionType::brokenregister);
    const auto output = LaunchItemScanner::scanBrokenLaunchItems(engine, action, FakeFlatpakInstallations());
    // Sorted because this test is about which entries are found, not their order.
    QStringList paths = pathsOf(output.matches);
    paths.sort();
    // Four entries come from two broken registrations: one autostart file, and one unit with its
    // two enabling links. idle.service names the same missing program but is not enabled, so it is
    // absent.
    EXPECT_EQ(paths, (QStringList{autostart + QStringLiteral("/gone.desktop"),
                                  units + QStringLiteral("/default.target.wants/gone.service"),
                                  units + QStringLiteral("/gone.service"),
                                  units + QStringLiteral("/timers.target.wants/gone.service")}));
    // The identity must be there for links as well as for the files, since both kinds are offered.
    for (const auto& match : output.matches)
        EXPECT_TRUE(match.fileIdentity) << match.path.toStdString();
}

// ---- languages ----

TEST_F(SpecialScannersTest, LanguageFoldersThatAreNeitherKeptNorPreferred)
{
    const QString apps = home.path(QStringLiteral("Applications"));
    // Includes names that differ only in case, "de" and "DE", and two styles of regional code,
    // "zh_CN" and "zh-Hans", because the cases below treat them differently.
    const QStringList languages = {"en", "de", "fr", "Base", "English", "zh_CN", "zh-Hans", "DE"};
    for (const QString& language : languages)
        makeFixtureDir(apps + QStringLiteral("/Editor.app/Contents/Resources/") + language + QStringLiteral(".lproj"));
    writeFixtureFile(apps + QStringLiteral("/Editor.app/Contents/Resources/fr.lproj/Localizable.strings"), "x");
    // None of the cases lists "it": the .lproj ending must be in lower case. The app folder's own
    // ending may be in any case, so ja from Tool.APP is found, while ko lies in a folder that is
    // no app.
    makeFixtureDir(apps + QStringLiteral("/Editor.app/Contents/Resources/it.LPROJ"));
    makeFixtureDir(apps + QStringLiteral("/Tool.APP/Contents/Resources/ja.lproj"));
    makeFixtureDir(apps + QStringLiteral("/NotAnApp/Contents/Resources/ko.lproj"));

    // Without a keep list, "en" and the preferred languages stay; "zh-Hans-CN" keeps both zh-Hans
    // and zh_CN. A keep list replaces both, so an empty one matches even "en" although en-US is
    // preferred, and a list of "en" does not spare de or fr. "DE" is matched even where "de" is
    // kept, and the one-letter code "z" keeps nothing.
    const struct {
        const char* name;
        std::optional<QStringList> keep;
        QStringList preferred;
        QStringList matched;  // sorted
    } cases[] = {
        {"default keep, en and de preferred",
         std::nullopt,
         {"en-US", "de-DE"},
         {"Base", "DE", "English", "fr", "ja", "zh-Hans", "zh_CN"}},
        {"default keep, Chinese preferred", std::nullopt, {"zh-Hans-CN"}, {"Base", "DE", "English", "de", "fr", "ja"}},
        {"empty keep list",
         QStringList{},
         {"en-US"},
         {"Base", "DE", "English", "de", "en", "fr", "ja", "zh-Hans", "zh_CN"}},
        {"only en",
         QStringList{"en"},
         {"de-DE", "fr"},
         {"Base", "DE", "English", "de", "fr", "ja", "zh-Hans", "zh_CN"}},
        {"short preferred code", std::nullopt, {"z"}, {"Base", "DE", "English", "de", "fr", "ja", "zh-Hans", "zh_CN"}},
    };
    // Scanning changes nothing on disk, so all cases share one fixture.
    for (const auto& c : cases) {
        RuleAction action =
            makeAction(QStringLiteral("lang"), {absPath(QStringLiteral("~/Applications"), 1)}, ActionType::language);
        action.keepLanguages = c.keep;
        const auto output = LanguageScanner::scanLanguages(engine, action, c.preferred);
        QStringList names;
        // Cuts off ".lproj", which is six characters, so "fr.lproj" becomes "fr".
        for (const auto& match : output.matches)
            names.append(match.path.section(u'/', -1).chopped(6));
        names.sort();
        EXPECT_EQ(names, c.matched) << c.name;
        EXPECT_FALSE(output.isIncomplete) << c.name;
        // These folders are matched even when empty, as most of them are here, so no size above
        // zero is expected.
        for (const auto& match : output.matches) {
            EXPECT_TRUE(match.isDirectory);
            EXPECT_EQ(match.reclaimableBytes, match.sizeBytes);
        }
    }
}

TEST_F(SpecialScannersTest, LanguageScanIncompleteWhenResourcesCannotBeListed)
{
    const QString apps = home.path(QStringLiteral("Applications"));
    makeFixtureDir(apps + QStringLiteral("/Good.app/Contents/Resources/fr.lproj"));
    makeFixtureDir(apps + QStringLiteral("/Bare.app/Contents"));  // no resources at all: complete
    const RuleAction action =
        makeAction(QStringLiteral("lang"), {absPath(QStringLiteral("~/Applications"), 1)}, ActionType::language);
    // The app without a Resources folder is a normal case and must not make the scan incomplete.
    const auto complete = LanguageScanner::scanLanguages(engine, action, {});
    EXPECT_FALSE(complete.isIncomplete);
    EXPECT_EQ(complete.matches.size(), 1);

    // Resources exists here but is a file, so it cannot be listed and may not pass for an app
    // without languages.
    writeFixtureFile(apps + QStringLiteral("/Odd.app/Contents/Resources"), "not a folder");
    const auto incomplete = LanguageScanner::scanLanguages(engine, action, {});
    EXPECT_TRUE(incomplete.isIncomplete);
    // What was found in the other app is still returned; an incomplete scan does not drop its
    // results.
    EXPECT_EQ(pathsOf(incomplete.matches), QStringList{apps + QStringLiteral("/Good.app/Contents/Resources/fr.lproj")});
}

TEST_F(SpecialScannersTest, LanguageScanAppliesPathAndActionFilters)
{
    const QString apps = home.path(QStringLiteral("Applications"));
    for (const char* app : {"Keep.app", "Scan.app"}) {
        makeFixtureDir(apps + u'/' + QLatin1String(app) + QStringLiteral("/Contents/Resources/fr.lproj"));
        // Gives each bundle an identifier made from its folder name: "Keep.app" without its last
        // four characters, in lower case, becomes com.example.keep.
        writeFixtureFile(apps + u'/' + QLatin1String(app) + QStringLiteral("/Contents/Info.plist"),
                         xmlPlist(QStringLiteral("<key>CFBundleIdentifier</key><string>com.example.%1</string>")
                                      .arg(QString::fromLatin1(app).chopped(4).toLower())));
    }
    QMap<QString, RuleFilter> filters;
    // An exclude filter on the bundle identifier, so it turns away the one app it names and lets
    // others through.
    filters.insert(QStringLiteral("notKeep"),
                   RuleFilter{FilterColumn::bundleid, FilterRelation::equals, QStringLiteral("com.example.keep"),
                              FilterDisposition::exclude});
    ScanEngine filtered(rulesWithFilters(filters), HomeDirectoryScope::current());

    RuleAction viaPath =
        makeAction(QStringLiteral("lang"), {absPath(QStringLiteral("~/Applications"), 1)}, ActionType::language);
    // Attached to the path, the filter judges the app bundle: the identifier is read from
    // Info.plist, which the matched .lproj folder does not have.
    viaPath.paths[0].filters = FilterExpr::ref(QStringLiteral("notKeep"));
    EXPECT_EQ(pathsOf(LanguageScanner::scanLanguages(filtered, viaPath, {}).matches),
              QStringList{apps + QStringLiteral("/Scan.app/Contents/Resources/fr.lproj")});

    RuleAction viaAction =
        makeAction(QStringLiteral("lang"), {absPath(QStringLiteral("~/Applications"), 1)}, ActionType::language);
    // No filter of this name was given to the engine, so the expression cannot be decided.
    viaAction.filters = FilterExpr::ref(QStringLiteral("missing"));  // undetermined rejects everything
    EXPECT_TRUE(LanguageScanner::scanLanguages(filtered, viaAction, {}).matches.isEmpty());
}

// ---- broken launch items ----

TEST(LaunchItems, WhichRegistrationsAreBroken)
{
    QTemporaryDir dir;
    // A folder that takes the place of /Volumes. The property lists still say "/Volumes/...", and
    // the scanner looks the volume up in the folder passed to it.
    const QString volumes = makeFixtureDir(dir.path() + QStringLiteral("/Volumes"));
    const QString existing = writeFixtureFile(dir.path() + QStringLiteral("/bin/tool"));
    const QString missing = dir.path() + QStringLiteral("/bin/missing-tool");
    const auto program = [](const QString& p) {
        return QStringLiteral("<key>Program</key><string>%1</string>").arg(p);
    };

    // A registration is broken only when its program can be determined and is surely gone. A
    // relative path, one containing "$" or "{", and one on an unmounted volume cannot be judged,
    // so they are left alone.
    const struct {
        const char* name;
        QByteArray content;
        bool broken;
        // Makes /Volumes/Backup appear mounted. The same program path is then broken, because the
        // volume is there and the program is not.
        bool mountBackup = false;
    } cases[] = {
        {"missing program", xmlPlist(program(missing)), true},
        {"existing program", xmlPlist(program(existing)), false},
        {"relative program", xmlPlist(program(QStringLiteral("bin/missing-tool"))), false},
        {"dollar", xmlPlist(program(missing + QStringLiteral("$HOME"))), false},
        {"brace", xmlPlist(program(missing + QStringLiteral("{x}"))), false},
        {"unmounted volume", xmlPlist(program(QStringLiteral("/Volumes/Backup/bin/tool"))), false},
        {"mounted volume, program gone", xmlPlist(program(QStringLiteral("/Volumes/Backup/bin/tool"))), true, true},
        {"volume path without a program part", xmlPlist(program(QStringLiteral("/Volumes/"))), false, true},
        {"number then arguments",
         xmlPlist(QStringLiteral("<key>Program</key><integer>3</integer><key>ProgramArguments</key><array><string>%1</"
                                 "string><string>-x</string></array>")
                      .arg(missing)),
         true},
        {"empty arguments, no bundle program", xmlPlist(QStringLiteral("<key>ProgramArguments</key><array/>")), false},
        {"empty arguments, bundle program",
         xmlPlist(QStringLiteral("<key>ProgramArguments</key><array/><key>BundleProgram</key><string>%1</string>")
                      .arg(missing)),
         true},
        {"arguments that are not all texts",
         xmlPlist(QStringLiteral("<key>ProgramArguments</key><array><string>%1</string><integer>1</integer></array>")
                      .arg(missing)),
         false},
        {"no program at all", xmlPlist(QStringLiteral("<key>Label</key><string>x</string>")), false},
        {"binary format", toBinary(xmlPlist(program(missing))), true},
        {"not a property list", QByteArray("garbage"), false},
        {"array at the top",
         QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>/x</string></array></plist>"), false},
    };
    // Program counts only if it is a text; otherwise the first of ProgramArguments is used, and
    // with an empty list BundleProgram. An arguments list that is not all texts is refused as a
    // whole, even when its first entry is a missing program.
    for (const auto& c : cases) {
        // The volumes folder is made afresh for each case, or the Backup folder of one case would
        // still look mounted in the next.
        QDir(volumes).removeRecursively();
        makeFixtureDir(volumes);
        if (c.mountBackup)
            makeFixtureDir(volumes + QStringLiteral("/Backup"));
        const QString plist = writeFixtureFile(dir.path() + QStringLiteral("/agent.plist"), c.content);
        EXPECT_EQ(LaunchItemScanner::isBrokenLaunchItem(plist, volumes), c.broken) << c.name;
    }
    // A property list that does not exist gives no grounds to call its registration broken.
    EXPECT_FALSE(LaunchItemScanner::isBrokenLaunchItem(dir.path() + QStringLiteral("/none.plist"), volumes));

    // Only regular files are read: a FIFO named like a property list is not waited for.
    const QString fifo = dir.path() + QStringLiteral("/fifo.plist");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Without a limit on the wait, a scanner that opened the FIFO would hang the whole test run.
    EXPECT_FALSE(withoutBlockingOn(fifo, [&] { return LaunchItemScanner::isBrokenLaunchItem(fifo, volumes); }));
}

TEST_F(SpecialScannersTest, BrokenLaunchItemScanExaminesOnlyPlistFiles)
{
    const QString agents = home.path(QStringLiteral("Library/LaunchAgents"));
    const QByteArray broken =
        xmlPlist(QStringLiteral("<key>Program</key><string>%1</string>").arg(home.path(QStringLiteral("gone/tool"))));
    // Three files have the same broken content, so only their names decide: the upper-case ending
    // and the hidden file are passed over.
    writeFixtureFile(agents + QStringLiteral("/com.example.a.plist"), broken);
    writeFixtureFile(agents + QStringLiteral("/com.example.b.PLIST"), broken);
    writeFixtureFile(agents + QStringLiteral("/.hidden.plist"), broken);
    writeFixtureFile(agents + QStringLiteral("/com.example.ok.plist"),
                     xmlPlist(QStringLiteral("<key>Program</key><string>/bin/sh</string>")));

    const RuleAction action = makeAction(
        QStringLiteral("launch"), {absPath(QStringLiteral("~/Library/LaunchAgents"), 1)}, ActionType::brokenregister);
    const auto output = LaunchItemScanner::scanBrokenLaunchItems(engine, action);
    ASSERT_EQ(pathsOf(output.matches), QStringList{agents + QStringLiteral("/com.example.a.plist")});
    const auto& match = output.matches.first();
    EXPECT_FALSE(match.isDirectory);
    // A launch item reports no logical length, only a size above zero in whole multiples of 1024.
    EXPECT_EQ(match.logicalBytes, 0);
    EXPECT_EQ(match.sizeBytes % 1024, 0);
    EXPECT_GT(match.sizeBytes, 0);
    EXPECT_EQ(match.reclaimableBytes, match.sizeBytes);
    EXPECT_TRUE(match.fileIdentity.has_value());
}

// ---- device backups ----

class IosBackupsTest : public SpecialScannersTest {
protected:
    QString backups() const { return home.path(QStringLiteral("Library/Application Support/MobileSync/Backup")); }

    // A null info leaves Info.plist out, while an empty text that is not null would write an empty
    // dictionary. The byte count sizes Manifest.db and so decides where the backup ranks.
    QString addBackup(const QString& folder, const QString& info, qsizetype bytes = 4096)
    {
        const QString path = backups() + u'/' + folder;
        writeFixtureFile(path + QStringLiteral("/Manifest.db"), QByteArray(bytes, 'x'));
        if (!info.isNull())
            writeFixtureFile(path + QStringLiteral("/Info.plist"), xmlPlist(info));
        return path;
    }

    // The action names the one folder that backups() returns, so each test needs only to add
    // backups and call this.
    ScanEngine::ScannerOutput scan()
    {
        const RuleAction action = makeAction(
            QStringLiteral("ios"), {absPath(QStringLiteral("~/Library/Application Support/MobileSync/Backup"), 1)},
            ActionType::iosBackup);
        return IosBackupScanner::scanIOSBackups(engine, action);
    }
};

// nullptr leaves a key out altogether, which is not the same as an empty value. The texts go into
// the XML unescaped, so they must not contain markup characters.
QString backupInfo(const char* target, const char* name, const char* date)
{
    QString info;
    if (target)
        info += QStringLiteral("<key>Target Identifier</key><string>%1</string>").arg(QLatin1String(target));
    if (name)
        info += QStringLiteral("<key>Device Name</key><string>%1</string>").arg(QString::fromUtf8(name));
    if (date)
        info += QStringLiteral("<key>Last Backup Date</key><date>%1</date>").arg(QLatin1String(date));
    return info;
}

// Notes show local time, so the expected text is converted from UTC with the system's time zone. A
// fixed text would hold in only one zone.
QString localNoteDate(const char* isoUtc)
{
    return QDateTime::fromString(QLatin1String(isoUtc), Qt::ISODate)
        .toTimeZone(QTimeZone::systemTimeZone())
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

TEST_F(IosBackupsTest, OlderBackupsBesideTheProtectedNewest)
{
    // The only backup of its device, so there is nothing older to offer and it must not appear at
    // all.
    addBackup(QStringLiteral("single"), backupInfo("device-1", "Solo", "2024-01-01T10:00:00Z"));
    // Twice the size of the newer one. It therefore ranks first, which shows that the order
    // follows size and not date.
    const QString older =
        addBackup(QStringLiteral("old"), backupInfo("device-2", "Anna’s iPhone", "2024-03-01T08:30:00Z"), 2 * 4096);
    // The blanks and the line break around the name must be trimmed, since both backups are
    // expected to show the same name in their notes.
    const QString newer =
        addBackup(QStringLiteral("new"), backupInfo("device-2", "  Anna’s iPhone \n", "2024-05-02T09:15:00Z"));
    addBackup(QStringLiteral("unreadable"), QString());  // no Info.plist: never offered
    writeFixtureFile(backups() + QStringLiteral("/unreadable2/Info.plist"), "not a plist");
    const QString fifo = addBackup(QStringLiteral("fifo"), QString()) + QStringLiteral("/Info.plist");
    // An Info.plist that is a FIFO counts as unreadable like the two above; the scan must neither
    // wait for it nor call itself incomplete.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);

    const auto output = withoutBlockingOn(fifo, [this] { return scan(); });
    EXPECT_FALSE(output.isIncomplete);
    // Both backups of the device are listed, the newest included, so a user can see what the older
    // one is being compared with.
    ASSERT_EQ(pathsOf(output.matches), (QStringList{older, newer}));  // largest first
    const auto& oldMatch = output.matches[0];
    const auto& newMatch = output.matches[1];
    EXPECT_FALSE(oldMatch.isProtected);
    EXPECT_EQ(oldMatch.reclaimableBytes, oldMatch.sizeBytes);
    // Protected means shown with its real size but with nothing to reclaim, so a total of
    // reclaimable bytes leaves it out.
    EXPECT_TRUE(newMatch.isProtected);
    EXPECT_EQ(newMatch.reclaimableBytes, 0);
    EXPECT_GT(newMatch.sizeBytes, 0);
    EXPECT_EQ(oldMatch.note, QStringLiteral("Anna’s iPhone · ") + localNoteDate("2024-03-01T08:30:00Z"));
    EXPECT_EQ(newMatch.note, QStringLiteral("Anna’s iPhone · ") + localNoteDate("2024-05-02T09:15:00Z"));
    EXPECT_EQ(newMatch.fileIdentity, ScanPaths::fileIdentity(newer));
}

TEST_F(IosBackupsTest, MissingDatesNamesAndIdentifiers)
{
    // No date: the folder's modification time dates it; a blank name gives the folder's name.
    const QString undated = addBackup(QStringLiteral("undated"), backupInfo("device-3", "   ", nullptr));
    // Set after the backup is written, as creating files renews the folder's time. The year 2030
    // is later than the other backup's 2025, so the undated one becomes the newest and is
    // protected.
    setModified(undated, QDateTime::fromString(QStringLiteral("2030-01-01T00:00:00Z"), Qt::ISODate));
    // Has no device name at all, whereas the undated one has a blank name; both fall back to the
    // name of the folder.
    addBackup(QStringLiteral("dated"), backupInfo("device-3", nullptr, "2025-01-01T00:00:00Z"), 3 * 4096);
    // Neither identifier: each such backup is alone in its group.
    addBackup(QStringLiteral("anon-1"), backupInfo(nullptr, "X", "2024-01-01T00:00:00Z"));
    // Shares the name "X" with anon-1, which must not put them into one group. Each is then the
    // only backup of its group and stays out of the result.
    addBackup(QStringLiteral("anon-2"), backupInfo(nullptr, "X", "2024-02-01T00:00:00Z"));
    // "Unique Identifier" groups when "Target Identifier" is missing.
    addBackup(QStringLiteral("u1"), QStringLiteral("<key>Unique Identifier</key><string>u</string>"));
    // Neither has a date, and their folders are made moments apart, so the checks below do not say
    // which of the two is protected.
    addBackup(QStringLiteral("u2"), QStringLiteral("<key>Unique Identifier</key><string>u</string>"));

    const auto output = scan();
    QStringList got;
    // A star marks a protected match, so one list of texts can be checked for both selection and
    // protection.
    for (const auto& match : output.matches)
        got.append(match.path.section(u'/', -1) + (match.isProtected ? QStringLiteral("*") : QString()));
    got.sort();
    // undated, dated, u1 and u2; the two anonymous backups are missing.
    EXPECT_EQ(got.size(), 4);
    EXPECT_TRUE(got.contains(QStringLiteral("undated*")));
    EXPECT_TRUE(got.contains(QStringLiteral("dated")));
    // The pattern needs a digit after the "u", so it does not count "undated".
    EXPECT_EQ(got.filter(QRegularExpression(QStringLiteral("^u[12]"))).size(), 2);
    // One protected backup for each of the two groups, whichever of u1 and u2 it is.
    EXPECT_EQ(got.filter(QStringLiteral("*")).size(), 2);
    for (const auto& match : output.matches) {
        if (match.path.endsWith(QLatin1String("/undated"))) {
            // The date in the note is the modification time set above, because Info.plist has
            // none.
            EXPECT_EQ(match.note, QStringLiteral("undated · ") + localNoteDate("2030-01-01T00:00:00Z"));
        }
        if (match.path.endsWith(QLatin1String("/dated"))) {
            EXPECT_EQ(match.note, QStringLiteral("dated · ") + localNoteDate("2025-01-01T00:00:00Z"));
        }
    }
}

// ---- dispatch ----

TEST_F(SpecialScannersTest, EvaluateDispatchesSpecialActionTypes)
{
    // An entry no running or excluded app lays claim to, so its presence in the result shows that
    // the right scanner was called.
    cacheFolder(QStringLiteral("com.gone.thing"));
    const RuleItem item = makeItem(QStringLiteral("sys.caches"), {});
    const RuleAction other =
        makeAction(QStringLiteral("o"), {absPath(QStringLiteral("~/Library/Caches"), 1)}, ActionType::othercaches);
    const auto result = engine.evaluate(item, other);
    // The result carries the action's id and the item's id, by which a caller can tell where the
    // matches belong.
    EXPECT_EQ(result.id, QStringLiteral("o"));
    EXPECT_EQ(result.itemId, QStringLiteral("sys.caches"));
    EXPECT_TRUE(pathsOf(result.matches).contains(caches() + QStringLiteral("/com.gone.thing")));

    // Unauthorised store-edition home: nothing is looked at.
    ScanEngine unauthorised(rulesWithFilters(), HomeDirectoryScope::authorized());
    // The result is empty but marked incomplete, so it cannot be mistaken for a home with nothing
    // to remove.
    const auto blocked = unauthorised.evaluate(item, other);
    EXPECT_TRUE(blocked.matches.isEmpty());
    EXPECT_TRUE(blocked.isIncomplete);
}

// Counts how often the installed applications are looked at.
class CountingInstalledApps final : public InstalledApps {
public:
    // Gives the actual answers; the class around it only counts the calls before passing them on.
    FakeInstalledApps fake;
    // The counters are mutable because the overridden methods are const, and atomic so that calls
    // from several threads are all counted.
    mutable std::atomic<int> rootLooks{0};
    mutable std::atomic<int> identifierLooks{0};
    mutable std::atomic<int> wholeLooks{0};

    QStringList bundleIdentifiersUnder(const QString& root) const override
    {
        ++rootLooks;
        return fake.bundleIdentifiersUnder(root);
    }
    QStringList applicationPaths(const QString& bundleIdentifier) const override
    {
        ++identifierLooks;
        return fake.applicationPaths(bundleIdentifier);
    }
    QHash<QString, QStringList> applicationPathsByIdentifier() const override
    {
        ++wholeLooks;
        return fake.applicationPathsByIdentifier();
    }
};

TEST_F(SpecialScannersTest, ResidueLooksAtTheInstalledApplicationsOncePerScan)
{
    // Lies outside the usual application folders and is known only through its identifier. If the
    // lookup of all apps were left out, com.kept.launcher would be taken for residue.
    const QString launcher = makeFixtureDir(home.path(QStringLiteral("Tools/Launcher.app")));
    for (const char* name : {"com.gone.one", "com.gone.two", "com.gone.three", "com.kept.launcher"})
        cacheFolder(QString::fromLatin1(name));
    writeFixtureFile(home.path(QStringLiteral("Library/Logs/com.gone.four/log")));
    writeFixtureFile(home.path(QStringLiteral("Library/Logs/com.kept.launcher/log")));
    CountingInstalledApps apps;
    apps.fake.pathsByIdentifier = {{"com.kept.launcher", {launcher}}};
    FakeRunningApps running;

    // Two actions over two folders in one plan, so that facts gathered for the first can be used
    // again by the second.
    ScanEngine::Plan plan;
    for (const char* folder : {"~/Library/Caches", "~/Library/Logs"}) {
        const RuleAction action = makeAction(QString::fromLatin1(folder).section(u'/', -1),
                                             {absPath(QString::fromLatin1(folder), 1)}, ActionType::uninstallresidue);
        plan.append({makeItem(QStringLiteral("residue"), {action}), action});
    }
    // Done once for the whole Library folder, after the entries of both actions are written.
    setTreeModified(home.path(QStringLiteral("Library")), QDateTime::currentDateTime().addYears(-1));
    // The two actions share one ScanFacts through this engine, and the counters below measure what
    // that sharing saves.
    ScanEngine run(rulesWithFilters(), HomeDirectoryScope::current(), {}, std::make_shared<ScanFacts>(apps, running));
    const QList<ScanEngine::ActionResult> results = run.scanAll(plan);
    ASSERT_EQ(results.size(), 2);
    // The matches of both actions are joined and sorted, since the test asks only that the four
    // removed apps are found and the launcher is not.
    QStringList names = namesOf(results[0].matches) + namesOf(results[1].matches);
    names.sort();
    EXPECT_EQ(names, (QStringList{"com.gone.four", "com.gone.one", "com.gone.three", "com.gone.two"}));
    // One look at all apps serves the six entries of both actions. Looking again for each action
    // would give 2 here and 6 for the application folders below.
    EXPECT_EQ(apps.wholeLooks.load(), 1);
    // No lookup for a single identifier: that would cost one call for each entry and grow with the
    // number of folders found.
    EXPECT_EQ(apps.identifierLooks.load(), 0);
    EXPECT_EQ(apps.rootLooks.load(), 3);  // the three application folders, once
}

}  // namespace
