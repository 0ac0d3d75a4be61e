/*
 * Checks which files count as belonging to an application, how they are measured and ordered, and
 * what happens when a scan takes too long. Most tests lay out files under a temporary home and a
 * system folder beside it, run AppFootprint::scan on a record with those roots, and compare the
 * entries as text, so order counts as well as content. Where rights matter, a child function runs
 * the same calls in another process as an ordinary user; tests that need root to prepare this are
 * skipped without it. The race tests replace the scan by an operation that sleeps, and learn from
 * callbacks which side finished.
 */
#include "platform/fs/DirWalker.h"
#include "platform/system/ThreadPriority.h"
#include "support/FileFixtures.h"
#include "support/FixtureApp.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"
#include "uninstaller/AppFootprint.h"
#include "uninstaller/UninstallStore.h"

#include <QDir>
#include <QMap>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tarnwick;
using namespace std::chrono_literals;
using AppInventory::AppRecord;

namespace {

bool UninstallStoreDefaultSelected(const FootprintEntry& entry, const QString& bundleID)
{
    return UninstallFootprintFlow::isDefaultSelected(entry, bundleID);
}

// Builds a record by hand. The normalized names are just the raw names in lower case: "Vellumfold
// Suite" keeps its space. A test that needs another normalized form has to set normalizedNames
// itself, as the matcher table does for its ledger record.
AppRecord record(const QString& id, const QStringList& rawNames, const QString& url = {})
{
    AppRecord r;
    r.bundleID = id;
    r.url = url;
    r.rawNames = rawNames;
    for (const QString& name : rawNames)
        r.normalizedNames.insert(name.toLower());
    return r;
}

// Shared by many tests and const, so each test that needs a bundle place copies it and sets url on
// the copy. Its normalized names are "editor" and "editorapp".
const AppRecord editor = record("com.example.editor", {"Editor", "EditorApp"});

// Gives each test a fresh home and system root. The members are initialised in the order they are
// declared, and each of the later two uses the ones before it, so home has to stay first and roots
// last.
class AppFootprintTest : public ::testing::Test {
protected:
    test::TempHome home;
    QString system = home.root() + QStringLiteral("/system");
    AppFootprint::Roots roots{home.home(), system};

    // Writes size bytes of 'x' and gives the path back, so that a call can serve as the value of a
    // url or an owner's argument. Callers rely on missing parent folders being made on the way.
    QString file(const QString& path, qint64 size = 1)
    {
        test::writeFixtureFile(path, QByteArray(size, 'x'));
        return path;
    }
    QString inHome(const QString& relative) { return home.path(relative); }
    QString inSystem(const QString& relative) { return system + u'/' + relative; }

    // One "kind path" per entry, with " shared" after it where that applies, joined by "|".
    // Comparing this single string checks kinds, paths, marks, count and order at once, and a
    // failure prints it readably.
    static std::string describe(const AppFootprint& footprint, const QString& home)
    {
        QStringList out;
        for (const FootprintEntry& e : footprint.entries)
            out << rawValue(e.kind) + u' ' + AppInventory::displayPath(e.path, home) + (e.shared ? " shared" : "");
        return out.join(u'|').toStdString();
    }
    static std::string joined(const QStringList& lines) { return lines.join(u'|').toStdString(); }
    // Sets 0755 outright, whatever the umask or the temporary folder's own mode was. A failed
    // ASSERT leaves this function only: the calling test is marked failed but goes on.
    static void openUp(const QStringList& paths)
    {
        for (const QString& p : paths)
            ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0755), 0) << p.toStdString();
    }
};

TEST(AppFootprintMatchers, Table)
{
    // A name of two letters. It matches "Ed" exactly, but is not taken through the normalized
    // rule, where so short a name would match too much by chance.
    const AppRecord ed = record("com.example.ed", {"Ed"});
    const AppRecord vellumfold = record("com.vellumfold.app", {"Vellumfold Suite"});
    const AppRecord oneComponent = record("com", {});
    AppRecord ledger = record("com.example.ledger", {});
    // Set by hand because record() would only lower-case a raw name. This record has no raw names,
    // so a match in its rows can only come from its identifier or from these two.
    ledger.normalizedNames = {"ledger账本", "keeper"};
    enum M { general, group, crash };
    struct Case {
        M matcher;
        const AppRecord* app;
        const char* name;
        bool expected;
    };
    // Many rows come in pairs around an edge. "com.example.editor.agent" matches because a dot
    // follows the identifier, while "com.example.editorial" goes on with a letter and does not.
    // "Ledger" alone fails because the whole normalized name "ledger账本" has to be there, not just
    // its ASCII start.
    const QList<Case> cases = {
        {general, &editor, "com.example.editor", true},
        {general, &editor, "com.example.editor.agent", true},
        {general, &editor, "com.example.editorial", false},
        {general, &editor, "Editor", true},
        {general, &editor, "EDITOR", true},
        {general, &editor, "Editor-App!", true},  // normalized: editorapp
        {general, &editor, "Ed", false},
        {general, &editor, "com.example.editor.LSSharedFileList", true},
        {general, &editor, "com.example.editor.savedState", true},
        {general, &ed, "Ed", true},
        {general, &ed, "ED", false},  // too short for the normalized rule
        {general, &vellumfold, "Vellumfold", true},
        {general, &vellumfold, "Ombrelay", true},
        {general, &vellumfold, "com.ombrelay.app.helper", true},
        {general, &vellumfold, "ombrelay", false},
        {general, &ledger, "Ledger 账本", true},  // equal up to the first non-ASCII letter, then Unicode
        {general, &ledger, "Ledger-账本!", true},
        {general, &ledger, "Lodger 账本", false},
        {general, &ledger, "Ledger", false},
        {general, &ledger, "Keeper", true},
        {general, &ledger, "\u212Aeeper", true},  // the Kelvin sign lower-cases to "k"
        {general, &ledger, "\u212Aeeper 账", false},
        {group, &editor, "ABCDE12345.com.example.editor", true},
        {group, &editor, "group.com.example.editor", true},
        {group, &editor, "group.ABCDE12345.com.example.editor.shared", true},
        {group, &editor, "abcde12345.com.example.editor", false},
        {group, &editor, "ABCDE1234.com.example.editor", false},  // nine characters: no prefix
        {group, &editor, "group.Editor", true},                   // normalized name
        {group, &editor, "Ed", false},
        {group, &vellumfold, "group.com.vellumfold.shared", true},
        {group, &vellumfold, "ABCDE12345.com.ombrelay.app.data", true},
        {crash, &editor, "Editor_2025-01-01-101010_Mac.ips", true},
        {crash, &editor, "com.example.editor-2025-01-01.crash", true},
        {crash, &editor, "EditorHelper_2025-01-01.ips", false},
        {crash, &editor, "editorapp.ips", true},
        {crash, &editor, "EDITOR-2025-01-01.ips", true},  // any case
        {crash, &editor, "Editor2025.ips", false},        // no separator after the name
        {crash, &vellumfold, "vellumfold-helper_2025-01-01.ips", true},
        {crash, &vellumfold, "VellumfoldExtension-2025.ips", true},
        // An identifier of one component names only itself.
        {general, &oneComponent, "com", true},
        {general, &oneComponent, "com.example.editor", false},
        {general, &oneComponent, "com.other", false},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the message
    // gives the name and the identifier, as the rows have no number.
    for (const Case& c : cases) {
        bool found = false;
        switch (c.matcher) {
        case general: found = AppFootprint::matches(c.name, *c.app); break;
        case group: found = AppFootprint::matchesGroupContainer(c.name, *c.app); break;
        case crash: found = AppFootprint::matchesDiagnosticReport(c.name, *c.app); break;
        }
        EXPECT_EQ(found, c.expected) << c.name << " with " << c.app->bundleID.toStdString();
    }
    // The application's own identifier comes first and the related one after it. The list is
    // compared in order, so swapping them fails.
    EXPECT_EQ(AppFootprint::identifiers(vellumfold), QStringList({"com.vellumfold.app", "com.ombrelay.app"}));
}

// Puts wanted items and near misses side by side in each place, then compares the full list, so an
// item too many fails the test just as a missing one does.
TEST_F(AppFootprintTest, ScanFindsEachLocationInKindOrder)
{
    AppRecord app = editor;
    // A copy gets the bundle's place; the shared record stays without one.
    app.url = home.root() + "/Applications/Editor.app";
    test::FixtureApp bundle;
    bundle.info = {{"CFBundleIdentifier", "com.example.editor"}};
    bundle.create(app.url);
    file(inHome("Library/Caches/com.example.editor/data"));
    file(inHome("Library/Caches/com.example.editor.agent"));
    file(inHome("Library/Caches/com.example.editorial"));
    file(inHome("Library/Caches/.com.example.editor"));  // hidden: not listed
    // A line break is legal in a file name. The entry has to keep it as it is, and since
    // describe() joins with "|", the name still reads as one item in the comparison.
    file(inHome("Library/Caches/com.example.editor.\nline"));
    file(inSystem("Library/Caches/com.example.editor"));
    file(inHome("Library/Application Support/Editor/x"));
    file(inHome("Library/Application Support/EDITOR"));
    file(inHome("Library/Application Support/Ed"));
    file(inHome("Library/Preferences/com.example.editor.plist"));
    file(inHome("Library/Preferences/com.example.editor.LSSharedFileList.plist"));
    file(inHome("Library/Saved Application State/com.example.editor.savedState/w"));
    // Three of the four names are claimed. The last differs from the first only in its lower-case
    // prefix, which is not accepted as a group prefix, so it must be absent from the result.
    for (const char* name : {"ABCDE12345.com.example.editor", "group.com.example.editor",
                             "group.ABCDE12345.com.example.editor.shared", "abcde12345.com.example.editor"})
        QDir().mkpath(inHome("Library/Group Containers/") + name);
    file(inHome("Library/WebKit/com.example.editor/db"));
    file(inHome("Library/HTTPStorages/com.example.editor"));
    file(inHome("Library/Cookies/com.example.editor.binarycookies"));
    file(inHome("Library/Logs/Editor/log.txt"));
    file(inHome("Library/Logs/DiagnosticReports/Editor_2025-01-01-101010_Mac.ips"));
    file(inHome("Library/Logs/DiagnosticReports/EditorHelper_2025-01-01.ips"));
    file(inSystem("Library/Logs/DiagnosticReports/com.example.editor-2025-01-01.crash"));
    file(inHome("Library/LaunchAgents/com.example.editor.helper.plist"));
    file(inSystem("Library/LaunchAgents/com.example.editor.plist"));
    file(inSystem("Library/LaunchDaemons/com.example.editor.updater.plist"));
    // Its name has nothing to do with the editor, so the first scan must leave it out; the second
    // scan below, with the other record, has to list it.
    file(inSystem("Library/Filesystems/vellumfold.fs"));  // for vellumfold only
    // A link loop inside a claimed folder is neither followed nor fatal.
    ASSERT_EQ(::symlink("..", QFile::encodeName(inHome("Library/WebKit/com.example.editor/loop")).constData()), 0);

    const AppFootprint footprint = AppFootprint::scan(app, roots);
    EXPECT_TRUE(footprint.isComplete);
    // Entries go by kind first, then by path in code point order: "EDITOR" comes before "Editor"
    // because 'D' (0x44) is below 'd' (0x64), and the name with a line break (0x0A) comes before
    // the one ending in "agent".
    EXPECT_EQ(describe(footprint, home.home()),
              joined({
                  "appBundle " + app.url,
                  "appSupport ~/Library/Application Support/EDITOR",
                  "appSupport ~/Library/Application Support/Editor",
                  "caches ~/Library/Caches/com.example.editor",
                  "caches ~/Library/Caches/com.example.editor.\nline",
                  "caches ~/Library/Caches/com.example.editor.agent",
                  "caches " + inSystem("Library/Caches/com.example.editor"),
                  "preferences ~/Library/Preferences/com.example.editor.LSSharedFileList.plist",
                  "preferences ~/Library/Preferences/com.example.editor.plist",
                  "savedState ~/Library/Saved Application State/com.example.editor.savedState",
                  "groupContainers ~/Library/Group Containers/ABCDE12345.com.example.editor shared",
                  "groupContainers ~/Library/Group Containers/group.ABCDE12345.com.example.editor.shared shared",
                  "groupContainers ~/Library/Group Containers/group.com.example.editor shared",
                  "webData ~/Library/Cookies/com.example.editor.binarycookies",
                  "webData ~/Library/HTTPStorages/com.example.editor",
                  "webData ~/Library/WebKit/com.example.editor",
                  "logs ~/Library/Logs/DiagnosticReports/Editor_2025-01-01-101010_Mac.ips",
                  "logs ~/Library/Logs/Editor",
                  "logs " + inSystem("Library/Logs/DiagnosticReports/com.example.editor-2025-01-01.crash"),
                  "backgroundItems ~/Library/LaunchAgents/com.example.editor.helper.plist",
                  "backgroundItems " + inSystem("Library/LaunchAgents/com.example.editor.plist"),
                  "backgroundItems " + inSystem("Library/LaunchDaemons/com.example.editor.updater.plist"),
              }));
    // Every place could be listed here, so no kind is reported as restricted. The unprivileged
    // test further down covers the other case.
    EXPECT_TRUE(footprint.restrictedKinds.isEmpty());
    for (const FootprintEntry& e : footprint.entries)
        EXPECT_FALSE(e.desktopPlace) << e.path.toStdString();
    // The application's own bundle leads the list, since its kind sorts first. It is a real folder
    // with content here, so its size has to be above zero and known.
    const FootprintEntry& first = footprint.entries.first();
    EXPECT_TRUE(first.isDirectory);
    EXPECT_GT(first.sizeBytes, 0);
    EXPECT_TRUE(first.sizeKnown);

    // The same application under the vellumfold identifier picks up its extras.
    AppRecord vellumfold = record("com.vellumfold.app", {"Vellumfold Suite"}, app.url);
    QDir().mkpath(inHome("Library/Group Containers/group.com.vellumfold.shared"));
    file(inHome("Library/Application Support/Vellumfold/x"));
    file(inHome("Library/Logs/DiagnosticReports/vellumfold-helper_2025-01-01.ips"));
    // The editor's files are all still there, and none of them may appear: only the bundle, which
    // the record names by its path, is common to both results.
    EXPECT_EQ(describe(AppFootprint::scan(vellumfold, roots), home.home()),
              joined({"appBundle " + app.url, "appSupport ~/Library/Application Support/Vellumfold",
                      "groupContainers ~/Library/Group Containers/group.com.vellumfold.shared shared",
                      "logs ~/Library/Logs/DiagnosticReports/vellumfold-helper_2025-01-01.ips",
                      "backgroundItems " + inSystem("Library/Filesystems/vellumfold.fs")}));
}

TEST_F(AppFootprintTest, BundleThatIsALinkToRootIsOnlyItsLink)
{
    // Nothing else in the fresh home matches the editor, so the bundle entry is the only one to
    // expect.
    AppRecord app = editor;
    app.url = home.root() + "/Root.app";
    // Following this link would measure the whole file system. The entry has to describe the link:
    // not a folder, and with a size of well under 4096 bytes.
    ASSERT_EQ(::symlink("/", QFile::encodeName(app.url).constData()), 0);
    const AppFootprint footprint = AppFootprint::scan(app, roots);
    ASSERT_EQ(footprint.entries.size(), 1);
    EXPECT_FALSE(footprint.entries[0].isDirectory);
    EXPECT_LT(footprint.entries[0].sizeBytes, 4096);
    // A record whose bundle is gone still has its bundle entry.
    app.url = home.root() + "/Gone.app";
    // A missing bundle is a known size of 0, not an unknown one; "unknown" is for what is there
    // but could not be read.
    const AppFootprint gone = AppFootprint::scan(app, roots);
    ASSERT_EQ(gone.entries.size(), 1);
    EXPECT_EQ(gone.entries[0].kind, FootprintKind::appBundle);
    EXPECT_EQ(gone.entries[0].sizeBytes, 0);
    EXPECT_TRUE(gone.entries[0].sizeKnown);
}

TEST_F(AppFootprintTest, ListChildrenBiggestFirstHiddenIncluded)
{
    // Sizes give the order: 10,000,000 bytes first, then the two files of 8192, then the empty
    // folder. Equal sizes go by name, so a.db comes before b.db although b.db is written first.
    const QString folder = inHome("Library/Caches/com.example.editor");
    file(folder + "/.cache", 10'000'000);
    file(folder + "/b.db", 8192);
    file(folder + "/a.db", 8192);
    QDir().mkpath(folder + "/empty");
    // The kind and the shared mark are handed down from the parent entry; the children's own names
    // play no part in them, which the loop below checks for each child.
    const QList<FootprintEntry> children = AppFootprint::listChildren(folder, FootprintKind::caches, true, home.home());
    QStringList names;
    for (const FootprintEntry& e : children) {
        names << e.path.section(u'/', -1);
        EXPECT_EQ(e.kind, FootprintKind::caches);
        EXPECT_TRUE(e.shared);
    }
    // ".cache" is listed here although a scan passes over hidden names in Library/Caches: inside a
    // claimed folder everything belongs to the application and would go with it.
    EXPECT_EQ(names, QStringList({".cache", "a.db", "b.db", "empty"}));
    EXPECT_EQ(children[0].displayPath, QStringLiteral("~/Library/Caches/com.example.editor/.cache"));
    EXPECT_TRUE(children[3].isDirectory);
    // A folder that does not exist gives an empty list, not an error the caller has to handle.
    EXPECT_TRUE(AppFootprint::listChildren(inHome("absent"), FootprintKind::caches, false, home.home()).isEmpty());
}

// The claimed paths are measured together; each entry must be what measuring its path alone gives, the
// package's bundle entry (which is not measured) included, for a scan and for a folder's children.
TEST_F(AppFootprintTest, EntriesMeasuredTogetherAreEachAsMeasuredAlone)
{
    AppRecord app = editor;
    app.url = home.root() + "/Applications/Editor.app";
    // The sizes run from 4,000 to 32,333 bytes (4000 + 29 * 977), none of them equal, so the
    // bundle's total is unlike that of the other entries.
    for (int f = 0; f < 30; ++f)
        file(app.url + QStringLiteral("/Contents/Resources/r%1").arg(f), 4000 + f * 977);
    // Spread over seven subfolders, so the walk of this entry has several folders to take up while
    // other entries are being measured.
    for (int f = 0; f < 200; ++f)
        file(inHome(QStringLiteral("Library/Caches/com.example.editor/d%1/f%2").arg(f % 7).arg(f)), f * 313);
    file(inHome("Library/Caches/com.example.editor.agent"), 70'000);
    // A tree large enough to be shared out among the walking threads, beside the small ones.
    for (int f = 0; f < 1500; ++f)
        file(
            inHome(
                QStringLiteral("Library/Containers/com.example.editor/Data/d%1/e%2/f%3").arg(f % 10).arg(f % 4).arg(f)),
            f * 41 % 30'000);
    ASSERT_EQ(::link(QFile::encodeName(inHome("Library/Containers/com.example.editor/Data/d0/e0/f0")).constData(),
                     QFile::encodeName(inHome("Library/Containers/com.example.editor/Data/d1/linked")).constData()),
              0);
    file(inSystem("Library/Caches/com.example.editor/x"), 9000);
    for (int f = 0; f < 40; ++f)
        file(inHome(QStringLiteral("Library/Application Support/Editor/f%1").arg(f)), 20'000);
    file(inHome("Library/Application Support/Editor/deep/a/b/c/d/e/f"), 123'456);
    // One file with a name in each of two entries. Measured alone, each entry counts it; if files
    // already counted were remembered across the entries of a joint walk, one of the two would
    // come out short of it.
    ASSERT_EQ(::link(QFile::encodeName(inHome("Library/Application Support/Editor/f0")).constData(),
                     QFile::encodeName(inHome("Library/Caches/com.example.editor/linked")).constData()),
              0);
    QDir().mkpath(inHome("Library/Logs"));
    // The entry for Logs/Editor must be the link alone. Its target is an entry of its own in the
    // same scan, so following the link would count that folder a second time.
    ASSERT_EQ(::symlink(QFile::encodeName(inHome("Library/Application Support/Editor")).constData(),
                        QFile::encodeName(inHome("Library/Logs/Editor")).constData()),
              0);
    file(inHome("Library/Preferences/com.example.editor.plist"), 300);
    QDir().mkpath(inHome("Library/Group Containers/group.com.example.editor"));
    // The measurements below are taken apart and must agree.
    ASSERT_TRUE(test::writeOutFileSystem(home.root()));

    // Measures each entry again by its path alone and compares the fields. It holds app by
    // reference, so the change to a package further down is seen by the later call without
    // building the lambda again.
    const auto expectAsAlone = [&](const QList<FootprintEntry>& entries, const std::string& what) {
        for (const FootprintEntry& entry : entries) {
            // A package's size comes from its record, not from the disk, so makeEntry on the path
            // would give another number. It is compared with packageBytes instead.
            if (entry.kind == FootprintKind::appBundle && app.source.kind == AppInventory::AppKind::package) {
                EXPECT_EQ(entry.sizeBytes, app.source.packageBytes) << what;
                continue;
            }
            const FootprintEntry alone = AppFootprint::makeEntry(entry.path, entry.kind, entry.shared, home.home());
            const std::string at = what + ": " + entry.path.toStdString();
            EXPECT_EQ(entry.sizeBytes, alone.sizeBytes) << at;
            EXPECT_EQ(entry.sizeKnown, alone.sizeKnown) << at;
            EXPECT_EQ(entry.isDirectory, alone.isDirectory) << at;
            EXPECT_EQ(entry.needsAdmin, alone.needsAdmin) << at;
            EXPECT_TRUE(entry.identity == alone.identity) << at;
        }
    };
    const AppFootprint footprint = AppFootprint::scan(app, roots);
    ASSERT_GE(footprint.entries.size(), 7);
    // Guards the test itself: if the entries were all about equal in size, measurements handed to
    // the wrong entries would still compare equal. At least five different sizes are needed.
    QSet<qint64> sizes;
    for (const FootprintEntry& entry : footprint.entries)
        sizes.insert(entry.sizeBytes);
    EXPECT_GE(sizes.size(), 5) << "sizes unequal enough that a measurement given to another entry shows";
    expectAsAlone(footprint.entries, "scan");
    expectAsAlone(AppFootprint::listChildren(inHome("Library/Caches/com.example.editor"), FootprintKind::caches, false,
                                             home.home()),
                  "children");

    // A package's bundle entry takes no measurement: the entries after it keep their own.
    app.source.kind = AppInventory::AppKind::package;
    // A number unlike the measured sizes, so that it is noticed if it turns up at another entry or
    // if the bundle is measured after all.
    app.source.packageBytes = 777'777;
    app.url = file(inHome(".local/share/applications/com.example.editor.desktop"), 200);
    const AppFootprint packaged = AppFootprint::scan(app, roots);
    // The bundle entry is replaced, not dropped, and the other entries are the same files as
    // before, so the count must not change.
    ASSERT_EQ(packaged.entries.size(), footprint.entries.size());
    // If the unmeasured bundle entry used up a place in the list of measurements, each entry after
    // it would show its neighbour's size.
    expectAsAlone(packaged.entries, "package");
}

// The scans of one pass share their listings: a folder changed after one app's scan listed it is
// listed again for the next app's, whichever way its names changed.
TEST_F(AppFootprintTest, NextScanOfAPassSeesAFolderChangedSinceTheLastOne)
{
    // The first application's scan fills the listing of Library/Caches, and the second one's scan
    // then asks for the same folder. Their identifiers and names do not match each other's items.
    AppRecord first = editor;
    first.url = home.root() + "/Editor.app";
    AppRecord next = record("com.example.viewer", {"Viewer"}, home.root() + "/Viewer.app");
    QDir().mkpath(first.url);
    QDir().mkpath(next.url);
    // Stays through all the rows. With the bundle it makes the two entries expected of the first
    // scan, which shows that the folder really was listed before it is changed.
    file(inHome("Library/Caches/com.example.editor"));
    const QString caches = inHome("Library/Caches");
    const auto path = [&](const QString& name) { return QFile::encodeName(caches + u'/' + name); };
    // A field left empty means that this change is not made, so each row does exactly one thing
    // between the two scans.
    struct Case {
        const char* change;
        QStringList before;   // names in the folder when the pass starts
        QString renamedFrom;  // with renamedTo: renamed between the scans
        QString renamedTo;
        QString added;
        QString removed;
        QStringList expected;  // the next app's caches
    };
    // A rename keeps the number of names the same, so the two rename rows fail if only the count
    // is compared. "viewer-data" matches neither the identifier nor the name "Viewer", so renaming
    // from or to such a name brings an item in or takes it out.
    const QList<Case> cases = {
        {"added", {}, {}, {}, "com.example.viewer", {}, {"com.example.viewer"}},
        {"removed", {"com.example.viewer", "Viewer"}, {}, {}, {}, "com.example.viewer", {"Viewer"}},
        {"renamed in", {"viewer-data"}, "viewer-data", "com.example.viewer", {}, {}, {"com.example.viewer"}},
        {"renamed away", {"com.example.viewer"}, "com.example.viewer", "old-viewer-data", {}, {}, {}},
    };
    // The rows share one folder, so what an earlier row left is taken away first. The results of
    // unlink are not looked at because most of these names will not be there.
    for (const Case& c : cases) {
        for (const char* name : {"com.example.viewer", "Viewer", "viewer-data", "old-viewer-data"})
            ::unlink(path(QString::fromLatin1(name)).constData());
        for (const QString& name : c.before)
            file(caches + u'/' + name);
        // The folder's times must be older than the clock's tick for its listing to be kept.
        std::this_thread::sleep_for(50ms);
        AppFootprint::Roots pass = roots;
        // A new cache for each row: one pass is the two scans below, and a listing from the
        // previous row must not be able to answer for this one. The fixture's own roots stay
        // without a cache.
        pass.listings = std::make_shared<DirWalker::ListingCache>();
        const AppFootprint before = AppFootprint::scan(first, pass);
        ASSERT_EQ(before.entries.size(), 2) << c.change << ": " << describe(before, home.home());
        if (!c.renamedFrom.isEmpty()) {
            ASSERT_EQ(::rename(path(c.renamedFrom).constData(), path(c.renamedTo).constData()), 0) << c.change;
        }
        if (!c.added.isEmpty())
            file(caches + u'/' + c.added);
        if (!c.removed.isEmpty()) {
            ASSERT_EQ(::unlink(path(c.removed).constData()), 0) << c.change;
        }
        QStringList seen;
        for (const FootprintEntry& entry : AppFootprint::scan(next, pass).entries)
            if (entry.kind == FootprintKind::caches)
                seen << QFileInfo(entry.path).fileName();
        // Compared as one joined string, so a stale listing shows the names it still had, and an
        // empty expectation is checked like the others.
        EXPECT_EQ(joined(seen), joined(c.expected)) << c.change;
    }
}

// Only an item matched by nothing but a name and owned by a system account (not the user scanning) is a
// foreign name match; the owner is the item's own, not a link target's.
TEST_F(AppFootprintTest, ForeignNameMatchIsByNameAndOwnedBySystem)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to give items to a system account";
    AppRecord app = editor;
    app.url = home.root() + "/Editor.app";
    QDir().mkpath(app.url);
    // Stands for a system account: a low id that is neither root, who runs this scan, nor an
    // ordinary user.
    const uid_t system = 1;
    // lchown changes a link itself and not its target. The group of -1 leaves the group as it is,
    // so only the owner differs between the items.
    const auto giveTo = [](const QString& path, uid_t owner) {
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), owner, gid_t(-1)), 0) << path.toStdString();
    };
    const QString byNameSystem = file(inHome("Library/Application Support/Editor/data"), 10);
    // The folder is the item the scan finds, so it is the folder's owner that counts; the file
    // inside it keeps root as its owner.
    giveTo(inHome("Library/Application Support/Editor"), system);
    const QString byNameOwn = file(inHome("Library/Caches/EditorApp"), 10);
    const QString byIdSystem = file(inHome("Library/Preferences/com.example.editor.plist"), 10);
    giveTo(byIdSystem, system);
    QDir().mkpath(inHome("Library/Logs"));
    const QString byNameLink = inHome("Library/Logs/Editor");
    // The link belongs to root, who is scanning, while its target belongs to the system account.
    // Reading the owner through the link would wrongly make this a foreign match.
    ASSERT_EQ(::symlink(QFile::encodeName(inHome("Library/Application Support/Editor")).constData(),
                        QFile::encodeName(byNameLink).constData()),
              0);
    (void)byNameSystem;
    QMap<QString, bool> foreign;
    for (const FootprintEntry& entry : AppFootprint::scan(app, roots).entries)
        foreign.insert(AppInventory::displayPath(entry.path, home.home()), entry.foreignNameMatch);
    // Only the first item meets both conditions: EditorApp is the scanner's own, the plist is
    // owned by the system account but named by the identifier, and the log link is the scanner's.
    // Comparing the whole map also catches items nobody expected.
    const QMap<QString, bool> expected = {{"~/Library/Application Support/Editor", true},
                                          {"~/Library/Caches/EditorApp", false},
                                          {"~/Library/Preferences/com.example.editor.plist", false},
                                          {"~/Library/Logs/Editor", false},
                                          {app.url, false}};
    EXPECT_EQ(foreign, expected);
}

// The editor's footprint at the app's place, the home and the system root given, then whether a folder of the
// home and a file of the system need rights.
TEST_CHILD(editorFootprint)
{
    // The arguments come in the order the test passes them: bundle, home, system root. The result
    // goes back as text because this runs in another process.
    AppRecord app = editor;
    app.url = args.at(0);
    const QString home = args.at(1), system = args.at(2);
    const AppFootprint footprint = AppFootprint::scan(app, {home, system});
    std::string out;
    for (FootprintKind kind : footprint.restrictedKinds)
        out += rawValue(kind).toStdString() + ",";
    // Appended piece by piece: GCC 12 at -O3 warns a false -Wrestrict on an inlined chain of string operator+.
    for (const FootprintEntry& e : footprint.entries) {
        // Only the last part of each path is printed, so the expected text does not depend on
        // where the temporary home lies.
        out += '\n';
        out += e.path.section(u'/', -1).toStdString();
        out += e.sizeKnown ? " known" : " unknown";
        if (e.needsAdmin)
            out += " admin";
    }
    out += std::string("\nwritable folder in root's folder: ") +
           (AppFootprint::needsAdmin(home + "/Library/Application Support/Editor") ? "admin" : "no admin");
    out += std::string("\nfile in root's folder: ") +
           (AppFootprint::needsAdmin(system + "/Library/LaunchDaemons/com.example.editor.updater.plist") ? "admin"
                                                                                                         : "no admin");
    return out;
}

TEST_CHILD(needsAdminBelow)
{
    // One answer per name, each followed by a space, in the order of the list; the caller compares
    // the whole string.
    std::string out;
    for (const char* name : {"/inner", "/rootowned"})
        out += std::string(AppFootprint::needsAdmin(args.at(0) + name) ? "admin " : "no admin ");
    return out;
}

// Unreadable places and write rights, seen by an ordinary user (root reads and writes anywhere).
TEST_F(AppFootprintTest, RestrictedKindsSizeKnownAndNeedsAdmin)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to drop to another user";
    AppRecord app = editor;
    app.url = home.root() + "/Editor.app";
    QDir().mkpath(app.url);
    // Containers exists but cannot be listed; nothing in it is found.
    QDir().mkpath(inHome("Library/Containers/com.example.editor"));
    // 4 KB with a part the walk cannot enter; 2 MB with the same.
    file(inHome("Library/Caches/com.example.editor/small"), 4096);
    // The inner folder gives the locked one something to hide: the walk sees "locked" but cannot
    // enter it, so it cannot tell how much lies below.
    QDir().mkpath(inHome("Library/Caches/com.example.editor/locked/deeper"));
    file(inHome("Library/Caches/Editor/big"), 2'000'000);
    QDir().mkpath(inHome("Library/Caches/Editor/locked/deeper"));
    file(inSystem("Library/LaunchDaemons/com.example.editor.updater.plist"));
    QDir().mkpath(inHome("Library/Application Support/Editor"));
    // The child has to pass through every folder on the way to an item. Opening them all makes
    // sure that the only things it cannot read are the three closed just after.
    openUp({home.root(), home.home(), inHome("Library"), inHome("Library/Caches"),
            inHome("Library/Caches/com.example.editor"), inHome("Library/Caches/Editor"), system, inSystem("Library"),
            inSystem("Library/LaunchDaemons"), app.url, inHome("Library/Application Support"),
            inHome("Library/Application Support/Editor")});
    for (const QString& p : {inHome("Library/Containers"), inHome("Library/Caches/com.example.editor/locked"),
                             inHome("Library/Caches/Editor/locked")})
        ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0700), 0);
    // Writable for nobody: its own folder, in a folder it may not write.
    ASSERT_EQ(::chown(QFile::encodeName(inHome("Library/Application Support/Editor")).constData(), test::kNobodyId,
                      test::kNobodyId),
              0);

    // Root made the layout, but this scan runs without root's rights, so the modes and owners set
    // above take effect.
    const auto outcome = test::runAsUnprivileged("editorFootprint", {app.url, home.home(), system});
    ASSERT_TRUE(outcome.ran);
    // Both cache folders have a part that cannot be entered, yet only the one with 4,096 readable
    // bytes is "unknown"; the one with 2,000,000 is "known". The container is missing and its kind
    // is reported instead. All entries need rights, since the folders holding them are root's;
    // that goes for Application Support/Editor too, although the user owns it.
    EXPECT_EQ(outcome.output, "caches,containers,\n"
                              "Editor.app known admin\n"
                              "Editor known admin\n"
                              "Editor known admin\n"
                              "com.example.editor unknown admin\n"
                              "com.example.editor.updater.plist known admin\n"
                              "writable folder in root's folder: admin\n"
                              "file in root's folder: admin");

    // As root, with a parent it may write, only a folder it may not write needs rights: root may write any.
    EXPECT_FALSE(AppFootprint::needsAdmin(inSystem("Library/LaunchDaemons/com.example.editor.updater.plist")));
    // In a folder the user may write: a file or a folder of its own is free, a root-owned folder is not.
    const QString own = inHome("Library/Application Support/Editor");
    // Made by root inside a folder that the other user owns. That user may change the outer folder
    // but cannot remove what lies in this one.
    QDir().mkpath(own + "/rootowned");
    ASSERT_EQ(::chmod(QFile::encodeName(own + "/rootowned").constData(), 0755), 0);
    const auto writer = test::runAsUnprivileged("needsAdminBelow", {own});
    // Reads as two answers: "no admin " for /inner and "admin " for /rootowned.
    EXPECT_EQ(writer.output, "no admin admin ");
}

// The race, with an operation that sleeps as long as told.
class FootprintRaceTest : public ::testing::Test {
protected:
    // Guards the fields below. The callbacks write them from other threads while the test's own
    // thread waits or reads.
    std::mutex mutex;
    std::condition_variable changed;
    // Counts, not flags: the wait asks for exactly one end of each, so a callback that comes twice
    // can be noticed.
    int timerEnds = 0;
    int scanEnds = 0;
    bool timerCancelled = false;
    bool scanUsed = false;

    // The callbacks hold this, so the fixture has to outlive both sides of the race. That is why
    // each race test calls waitForBothEnds() before it returns, even when its future finished long
    // before.
    FootprintRaceEvents events()
    {
        return {[this](bool cancelled) {
                    std::lock_guard guard(mutex);
                    ++timerEnds;
                    timerCancelled = cancelled;
                    changed.notify_all();
                },
                [this](bool used) {
                    std::lock_guard guard(mutex);
                    ++scanEnds;
                    scanUsed = used;
                    changed.notify_all();
                }};
    }
    // Returns once the timer and the scan have each reported their end. The callbacks have then
    // done their writes, so the tests read the fields afterwards without the lock. After ten
    // seconds it fails instead of hanging.
    void waitForBothEnds()
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return timerEnds == 1 && scanEnds == 1; }));
    }

    // An operation in place of the real scan. It captures its values by copy, since it may still
    // be running when the test's block has ended. When nice is given, it stores the priority of
    // the thread that the operation ran on.
    static std::function<AppFootprint(const AppRecord&)> sleeping(std::chrono::milliseconds duration,
                                                                  std::shared_ptr<std::atomic<int>> nice = {})
    {
        return [duration, nice](const AppRecord& app) {
            std::this_thread::sleep_for(duration);
            if (nice)
                *nice = ThreadPriority::currentThreadNice();
            AppFootprint footprint;
            footprint.app = app;
            footprint.entries << FootprintEntry{app.url, app.url, FootprintKind::appBundle, 1, true, true,
                                                false,   false};
            // One entry and the complete mark tell this footprint apart from the one a timeout
            // gives, which is empty and incomplete.
            footprint.isComplete = true;
            return footprint;
        };
    }
};

TEST_F(FootprintRaceTest, ScanThatFinishesFirstCancelsTheTimer)
{
    // -100 lies outside the range of nice values (-20 to 19), so it cannot be mistaken for a
    // priority that was read: if the operation never stored one, the last check fails.
    auto nice = std::make_shared<std::atomic<int>>(-100);
    QElapsedTimer clock;
    clock.start();
    QFuture<AppFootprint> future =
        scan(record("com.example.editor", {"Editor"}, "/x/Editor.app"), 10s, sleeping(10ms, nice), events());
    future.waitForFinished();
    // The operation takes 10 ms and the limit is 10 s. A future that waited for the timer would
    // need at least 10,000 ms, so half of that separates the two even on a slow machine.
    EXPECT_LT(clock.elapsed(), 5000);  // not at the limit
    // The future can be finished before the callbacks have run, so what they record must not be
    // read before this point.
    waitForBothEnds();
    EXPECT_TRUE(timerCancelled);
    EXPECT_TRUE(scanUsed);
    // The loser of the race must not add a second result to the future.
    EXPECT_EQ(future.resultCount(), 1);
    EXPECT_TRUE(future.result().isComplete);
    EXPECT_EQ(future.result().entries.size(), 1);
    EXPECT_GE(nice->load(), 10);  // utility priority
}

TEST_F(FootprintRaceTest, TimerThatFiresFirstGivesTheEmptyFootprintAndDropsTheScan)
{
    // Declared outside the block below, so that it outlives the record the scan was started with.
    QFuture<AppFootprint> future;
    {
        // The caller's record and the operation's state are gone long before the scan ends.
        const AppRecord app = record("com.example.editor", {"Editor"}, "/x/Editor.app");
        // The limit of 20 ms passes long before the operation's 300 ms. The record, the operation
        // and the callbacks given here are gone at the closing brace, so the running scan has to
        // live on its own copies.
        future = scan(app, 20ms, sleeping(300ms), events());
    }
    future.waitForFinished();
    {
        // The scan is still going and may write this field at any moment, so here the lock is
        // needed.
        std::lock_guard guard(mutex);
        EXPECT_EQ(scanEnds, 0);  // still running
    }
    const AppFootprint result = future.result();
    EXPECT_FALSE(result.isComplete);
    EXPECT_TRUE(result.entries.isEmpty());
    EXPECT_TRUE(result.restrictedKinds.isEmpty());
    // The footprint of a timeout is empty but still names the application it was asked for.
    EXPECT_EQ(result.app.bundleID, QStringLiteral("com.example.editor"));
    waitForBothEnds();
    EXPECT_FALSE(timerCancelled);
    EXPECT_FALSE(scanUsed);
    // Checked again after the late scan has ended: its footprint must have been dropped, not added
    // to the future or put in place of the first.
    EXPECT_EQ(future.resultCount(), 1);
    EXPECT_FALSE(future.result().isComplete);
}

TEST(FootprintScanCompletionGate, OnlyTheFirstClaimWins)
{
    FootprintScanCompletionGate gate;
    std::atomic<int> wins = 0;
    std::vector<std::thread> threads;
    // Eight threads try to claim the same gate at about the same time. Each adds 1 only if it won,
    // so any total other than 1 means that two got through or none did.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { wins += gate.tryClaim() ? 1 : 0; });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wins.load(), 1);
    // The gate stays closed for good: a claim made after the race is refused too.
    EXPECT_FALSE(gate.tryClaim());
}

}  // namespace

// The places of a Linux desktop: the Flatpak data folder, the XDG folders by the app's names, its launcher,
// autostart entry, user units with the links that enable them, and its icons; never what every app shares.
TEST_F(AppFootprintTest, LinuxPlacesOfAFlatpakAndAnInHomeProgram)
{
    AppRecord quill = record("org.example.Quill", {"Quill"});
    quill.url = home.makeDir(".local/share/flatpak/app/org.example.Quill");
    quill.source.kind = AppInventory::AppKind::flatpak;
    quill.source.identifiers = {"org.example.Quill"};
    quill.source.icon = "org.example.Quill";
    file(inHome(".var/app/org.example.Quill/config/q.ini"));
    file(inHome(".config/Quill/settings"));
    file(inHome(".cache/org.example.Quill/blob"));
    file(inHome(".local/state/Quill/history"));
    // The file name "quill-tray" matches neither the identifier nor the name. The entry can only
    // be found by its Exec line, which runs this Flatpak identifier.
    test::writeFixtureFile(
        inHome(".config/autostart/quill-tray.desktop"),
        "[Desktop Entry]\nType=Application\nName=Q\nExec=flatpak run --command=tray org.example.Quill\n");
    file(inHome(".local/share/icons/hicolor/48x48/apps/org.example.Quill.png"));
    // Another application's icon in the same theme. Icons are taken by the record's icon name, so
    // this one has to stay out.
    file(inHome(".local/share/icons/hicolor/scalable/apps/other.svg"));
    // Shared structures of the XDG folders are never an app's, whatever it is called.
    AppRecord fonts = record("org.example.Fonts", {"Fonts", "applications"});
    fonts.url = home.makeDir(".local/share/flatpak/app/org.example.Fonts");
    fonts.source.kind = AppInventory::AppKind::flatpak;
    // Makes ~/.local/share/fonts, whose name equals the application's name "Fonts" in lower case.
    // By the name rules alone the user's fonts would count as this application's data.
    file(inHome(".local/share/fonts/mine.ttf"));

    AppFootprint found = AppFootprint::scan(quill, roots);
    EXPECT_EQ(
        describe(found, home.home()),
        joined({"appBundle ~/.local/share/flatpak/app/org.example.Quill",
                "appSupport ~/.local/share/icons/hicolor/48x48/apps/org.example.Quill.png",
                "caches ~/.cache/org.example.Quill", "preferences ~/.config/Quill", "savedState ~/.local/state/Quill",
                "containers ~/.var/app/org.example.Quill", "backgroundItems ~/.config/autostart/quill-tray.desktop"}));
    EXPECT_FALSE(found.entries.first().needsAdmin);  // the flatpak tool removes it under its own authorisation
    // Everything but the app itself lies in the desktop's own folders, whose sections go by its names.
    for (const FootprintEntry& e : found.entries)
        EXPECT_EQ(e.desktopPlace, e.kind != FootprintKind::appBundle) << e.path.toStdString();
    EXPECT_EQ(describe(AppFootprint::scan(fonts, roots), home.home()),
              "appBundle ~/.local/share/flatpak/app/org.example.Fonts");

    // The record's url is the folder and its executable is this file inside it. The launcher and
    // the unit below are found through the executable's full path.
    const QString program = file(inHome("Programs/Ledger/ledger"));
    AppRecord ledger = record("ledger", {"Ledger", "ledger"});
    ledger.url = inHome("Programs/Ledger");
    ledger.source.kind = AppInventory::AppKind::homeProgram;
    ledger.source.identifiers = {"ledger"};
    ledger.source.executable = program;
    // Found by the program they start, whatever their file is called.
    test::writeFixtureFile(inHome(".local/share/applications/books.desktop"),
                           "[Desktop Entry]\nType=Application\nName=Books\nExec=\"" + QFile::encodeName(program) +
                               "\" %f\n");
    test::writeFixtureFile(inHome(".config/systemd/user/sync.service"),
                           "[Service]\nExecStart=" + QFile::encodeName(program) + " --sync\n");
    QDir().mkpath(inHome(".config/systemd/user/default.target.wants"));
    // A relative target, read from the folder the link is in, so it leads to the unit written
    // above. The unit and the link that enables it are both expected, since removing only the unit
    // would leave a link to nothing.
    ASSERT_EQ(
        ::symlink("../sync.service",
                  QFile::encodeName(inHome(".config/systemd/user/default.target.wants/sync.service")).constData()),
        0);
    // Starts another program, so it must not be claimed although it lies in the same folder as the
    // launcher that is.
    test::writeFixtureFile(inHome(".local/share/applications/other.desktop"),
                           "[Desktop Entry]\nType=Application\nName=O\nExec=/usr/bin/other\n");
    found = AppFootprint::scan(ledger, roots);
    // Quill's files and the fonts are still in this home, so the list also shows that this scan
    // takes nothing of theirs.
    EXPECT_EQ(describe(found, home.home()),
              joined({"appBundle ~/Programs/Ledger", "appSupport ~/.local/share/applications/books.desktop",
                      "backgroundItems ~/.config/systemd/user/default.target.wants/sync.service",
                      "backgroundItems ~/.config/systemd/user/sync.service"}));
}

// An item the name rules match for another listed app too is marked shared and starts unticked; so does an
// item found only by a name that root or a system account owns. What an identifier names stays ticked.
TEST_F(AppFootprintTest, SharedAndSystemOwnedNameMatchesStartUnticked)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give items to a system account";
    AppRecord notes = record("org.example.Notes", {"Notes"});
    notes.url = file(inHome("Applications/Notes.AppImage"));
    notes.source.kind = AppInventory::AppKind::appImage;
    // The list includes the scanned application itself, which must not count as another owner, or
    // everything it has would be shared. NotesPro also has the name "Notes", but its identifier
    // does not match items named by org.example.Notes, as no dot follows.
    roots.listedApps = {notes, record("org.example.NotesPro", {"Notes Pro", "Notes"}),
                        record("org.example.Other", {"Other"})};
    file(inHome(".config/Notes/a"));              // a name both apps have
    file(inHome(".config/org.example.Notes/b"));  // this app's identifier
    file(inHome(".local/share/notes/c"));         // a name, owned by a system account
    file(inHome(".cache/org.example.Notes/d"));   // the identifier, owned by a system account
    for (const char* owned : {".local/share/notes", ".cache/org.example.Notes"})
        ASSERT_EQ(::lchown(QFile::encodeName(inHome(owned)).constData(), 1, 1), 0);
    QStringList ticked, unticked;
    // The conditional picks the list that the path is added to, so every entry ends up in exactly
    // one of the two, and together they are the whole footprint.
    for (const FootprintEntry& e : AppFootprint::scan(notes, roots).entries)
        (UninstallStoreDefaultSelected(e, notes.bundleID) ? ticked : unticked)
            << AppInventory::displayPath(e.path, home.home());
    // The cache folder belongs to a system account and is still ticked, because the identifier
    // names it; ownership counts only against items found by name.
    EXPECT_EQ(ticked, (QStringList{"~/Applications/Notes.AppImage", "~/.cache/org.example.Notes",
                                   "~/.config/org.example.Notes"}));
    EXPECT_EQ(unticked, (QStringList{"~/.local/share/notes", "~/.config/Notes"}));
}

// ~/.var/app/<id> that is a link to ~/Documents is the app's item as a link: measured and moved as the
// link, never as what it names.
TEST_F(AppFootprintTest, ALinkedDataFolderIsTheLinkItself)
{
    AppRecord viewer = record("org.example.Viewer", {"Viewer"});
    viewer.url = home.makeDir(".local/share/flatpak/app/org.example.Viewer");
    viewer.source.kind = AppInventory::AppKind::flatpak;
    // 1,048,576 bytes, far more than a link takes, so a size read through the link cannot pass for
    // the link's own.
    file(inHome("Documents/big.bin"), 1 << 20);
    // Only the parent folder is made: the last part of the path has to be free for the link.
    QDir().mkpath(inHome(".var/app"));
    ASSERT_EQ(::symlink(QFile::encodeName(inHome("Documents")).constData(),
                        QFile::encodeName(inHome(".var/app/org.example.Viewer")).constData()),
              0);
    const AppFootprint found = AppFootprint::scan(viewer, roots);
    ASSERT_EQ(found.entries.size(), 2);
    // The application's folder sorts first, so the data folder's link is the last of the two.
    const FootprintEntry& link = found.entries.last();
    EXPECT_EQ(link.path, inHome(".var/app/org.example.Viewer"));
    EXPECT_FALSE(link.isDirectory);
    EXPECT_LT(link.sizeBytes, 1 << 20);
    // An ASSERT, because the next line reads through identity and must not run without one.
    ASSERT_TRUE(link.identity);
    // The recorded identity is that of a link. An identity taken through it would have a folder's
    // type, and a later comparison would then be about ~/Documents.
    EXPECT_EQ(link.identity->type, unsigned(S_IFLNK));
}
