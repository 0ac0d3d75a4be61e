/*
 * Builds small folder trees in a temporary home and checks how rule paths become real paths, how a
 * folder is walked and which facts a candidate carries. Two fixtures lay out the trees afresh for
 * each test, so a test may add or lock folders without touching the next. Most tests run a table
 * of inputs through one call and compare whole lists, sorted where order does not matter and
 * unsorted where it does. The engine takes the home from its scope and reads some variables from
 * the environment, so the temporary home has to exist before an engine is built.
 */
#include "platform/fs/MountInfo.h"
#include "scan/FilterEvaluator.h"
#include "scan/ScanEngine.h"
#include "scan/ScanPaths.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"
#include "ScanFixtures.h"

#include <QSet>

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Works on its own copy, so the caller's list keeps its order. It serves checks where only the set
// of paths counts, not the order in which the file system gave them.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Lays out a tree of real folders, links and near misses. An entry that must not be found sits
// beside one that must, so an empty result comes from a rule and not from a bare tree.
class ScanResolutionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = home.root() + QStringLiteral("/tree");
        makeFixtureDir(home.path(QStringLiteral("Library/Caches")));
        // The dot user has a Logs folder like the other two, so its absence from the results shows
        // that a star skips hidden names.
        for (const char* user : {"alice", "bob", ".hidden"})
            makeFixtureDir(root + QStringLiteral("/Users/%1/Library/Logs").arg(QLatin1String(user)));
        makeFixtureDir(root + QStringLiteral("/Users/carol/Library"));  // no Logs
        writeFixtureFile(root + QStringLiteral("/Users/file.txt"));
        // If links were followed, alice's Logs would be found twice, once under each name.
        QFile::link(root + QStringLiteral("/Users/alice"), root + QStringLiteral("/Users/linked"));
        writeFixtureFile(root + QStringLiteral("/real/inside.txt"));
        QFile::link(root + QStringLiteral("/real"), root + QStringLiteral("/linkdir"));
        QFile::link(root + QStringLiteral("/real/inside.txt"), root + QStringLiteral("/filelink"));
        // Would match "ab*c" if a star worked inside a name. Only a star that fills a whole path
        // component is a wildcard, so that pattern finds nothing.
        makeFixtureDir(root + QStringLiteral("/star/ab1c"));
    }

    TempHome home;
    QString root;
};

TEST_F(ScanResolutionTest, ExpandsHomeGlobsAndRefusesLinkedPrefixes)
{
    struct Case {
        QString text;
        QStringList expected;  // relative to the tree root, or "~..." for the home folder
    };
    const QString h = home.home();
    const QList<Case> cases = {
        {QStringLiteral("~/Library/Caches"), {h + QStringLiteral("/Library/Caches")}},
        {QStringLiteral("~/Library/Missing"), {}},
        {QStringLiteral("~"), {h}},
        {QStringLiteral("~Library"), {}},  // not home-relative: taken literally, and relative
        {root + QStringLiteral("/Users/*/Library/Logs"),
         {QStringLiteral("Users/alice/Library/Logs"), QStringLiteral("Users/bob/Library/Logs")}},
        {root + QStringLiteral("/Users/*"),
         {QStringLiteral("Users/alice"), QStringLiteral("Users/bob"), QStringLiteral("Users/carol")}},
        {root + QStringLiteral("/star/ab*c"), {}},
        {root + QStringLiteral("/real/inside.txt"), {QStringLiteral("real/inside.txt")}},
        {root + QStringLiteral("/linkdir/inside.txt"), {}},
        {root + QStringLiteral("/filelink"), {}},
        {root + QStringLiteral("/real/../real/./inside.txt"), {QStringLiteral("real/inside.txt")}},
        {root + QStringLiteral("/*/inside.txt"), {QStringLiteral("real/inside.txt")}},
    };
    for (const Case& c : cases) {
        const QStringList got = ScanPaths::expandPath(c.text, home.home());
        QStringList expected;
        // An entry with a leading slash, such as those built from h, is already absolute and stays
        // as it is. The others hang below the tree root.
        for (const QString& e : c.expected)
            expected.append(e.startsWith(u'/') ? e : root + u'/' + e);
        EXPECT_EQ(sorted(got), sorted(expected)) << c.text.toStdString();
    }
}

TEST_F(ScanResolutionTest, AllowedPlatformLinksAndPrefixTable)
{
    // The home fixture lives below /tmp, which the rule tolerates even where it is a link.
    EXPECT_FALSE(ScanPaths::hasSymlinkedPrefix(root + QStringLiteral("/real/inside.txt")));
    // A link counts wherever it stands in the path: as a folder on the way here, as the last
    // component in the next check. A path that does not exist has no link in it and so gives
    // false.
    EXPECT_TRUE(ScanPaths::hasSymlinkedPrefix(root + QStringLiteral("/linkdir/inside.txt")));
    EXPECT_TRUE(ScanPaths::hasSymlinkedPrefix(root + QStringLiteral("/filelink")));
    EXPECT_FALSE(ScanPaths::hasSymlinkedPrefix(root + QStringLiteral("/missing/below")));
    // List equality heeds order, so this fixes the sequence of the three prefixes as well as their
    // names.
    EXPECT_EQ(ScanPaths::allowedSymlinkPrefixes(),
              (QStringList{QStringLiteral("/var"), QStringLiteral("/tmp"), QStringLiteral("/etc")}));
}

TEST_F(ScanResolutionTest, ResolvesHomeFromTheScope)
{
    // One rule path goes through two engines. The tilde must follow the scope handed to the
    // engine, so the second one finds the other folder and nothing from the current home.
    const RulePath caches = absPath(QStringLiteral("~/Library/Caches"), 1);
    ScanEngine current(rulesWithFilters(), HomeDirectoryScope::current());
    EXPECT_EQ(current.resolve(caches), QStringList{home.path(QStringLiteral("Library/Caches"))});

    const QString other = makeFixtureDir(home.root() + QStringLiteral("/other"));
    makeFixtureDir(other + QStringLiteral("/Library/Caches"));
    ScanEngine authorized(rulesWithFilters(), HomeDirectoryScope::authorized(other));
    EXPECT_EQ(authorized.resolve(caches), QStringList{other + QStringLiteral("/Library/Caches")});
}

TEST_F(ScanResolutionTest, SystemTempDirectoriesByScopeAndSubpath)
{
    const QString cache = makeFixtureDir(home.path(QStringLiteral(".cache/app.cache")));
    // Needs TMPDIR to be set; with no value the folder would be made at "/app.cache".
    const QString temp = makeFixtureDir(qEnvironmentVariable("TMPDIR") + QStringLiteral("/app.cache"));
    // This folder exists so that "../.cache/outside" and "app.cache/../outside" point at something
    // real. They come out empty because of the dots in the subpath, not because the target is
    // missing.
    makeFixtureDir(home.path(QStringLiteral(".cache/outside")));
    struct Case {
        QString kind;
        std::optional<QString> scope;
        std::optional<QString> value1;
        QStringList expected;
    };
    const QString k = QStringLiteral("SystemTempDir");
    const QString v = QStringLiteral("app.cache");
    // A missing scope means the same as "both". Kind and scope are matched by exact case, so "c"
    // and "systemtempdir" find nothing, and a missing subpath never yields the bare temp folder.
    // Even "./app.cache" is refused, although it names the folder that "app.cache" finds.
    const QList<Case> cases = {
        {k, std::nullopt, v, {cache, temp}},
        {k, QStringLiteral("both"), v, {cache, temp}},
        {k, QStringLiteral("C"), v, {cache}},
        {k, QStringLiteral("T"), v, {temp}},
        {k, QStringLiteral("c"), v, {}},
        {k, std::nullopt, std::nullopt, {}},
        {k, QStringLiteral("C"), QStringLiteral("missing"), {}},
        {k, QStringLiteral("C"), QStringLiteral("../.cache/outside"), {}},
        {k, QStringLiteral("C"), QStringLiteral("app.cache/../outside"), {}},
        {k, QStringLiteral("C"), QStringLiteral("./app.cache"), {}},
        {k, QStringLiteral("C"), QStringLiteral("a//b"), {}},
        {k, QStringLiteral("C"), QStringLiteral(""), {}},
        {k, QStringLiteral("C"), QStringLiteral("/etc"), {}},
        {QStringLiteral("systemtempdir"), std::nullopt, v, {}},
        {QStringLiteral("Elsewhere"), std::nullopt, v, {}},
    };
    ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
    for (const Case& c : cases) {
        // Compared unsorted on purpose: the cache folder has to come before the temp folder.
        EXPECT_EQ(engine.resolve(specialPath(c.kind, c.scope, c.value1)), c.expected)
            << c.kind.toStdString() << " " << c.scope.value_or("-").toStdString() << " "
            << c.value1.value_or("-").toStdString();
    }
    // The first row with its kind taken away. That row gave two folders, so the empty result here
    // is due to the kind alone.
    RulePath noKind = specialPath(k, std::nullopt, v);
    noKind.specialKind.reset();
    EXPECT_TRUE(engine.resolve(noKind).isEmpty());
}

// Every Trash of the user's on a local writable mount, whatever backs it (a tmpfs, a FUSE mount), in both
// freedesktop forms: .Trash-$uid, and .Trash/$uid where .Trash is a real sticky folder. Links, folders of another
// user and Trashes without files/ count for nothing.
TEST_F(ScanResolutionTest, VolumeTrashFoldersFromTheMountTable)
{
    const uint uid = ::getuid();
    // For user 1000 this is "/.Trash-1000", and the shared form below is "/.Trash/1000".
    const QString own = QStringLiteral("/.Trash-%1").arg(uid);
    const QString shared = QStringLiteral("/.Trash/%1").arg(uid);
    const QString vol = home.root() + QStringLiteral("/mnt");
    // With an empty second argument this gives the mount point itself, as used for the mount
    // table.
    const auto at = [&](const char* volume, const QString& below) {
        return vol + u'/' + QLatin1String(volume) + below;
    };
    for (const char* name : {"usb", "ram", "fuse", "readonly", "network", "notrash", "linked", "sticky", "plain",
                             "linkedshared", "theirs"})
        makeFixtureDir(at(name, {}));
    // These volumes get a complete private Trash, so whether one is listed depends on its row in
    // the mount table and not on its folders.
    for (const char* name : {"usb", "ram", "fuse", "readonly", "network", "sticky", "plain"})
        makeFixtureDir(at(name, own + QStringLiteral("/files")));
    makeFixtureDir(at("notrash", own));  // no files/ below
    // The target of both links has a files folder of its own. A lookup that followed links would
    // therefore find a usable Trash, which makes the refusal visible.
    makeFixtureDir(home.root() + QStringLiteral("/elsewhere/files"));
    QFile::link(home.root() + QStringLiteral("/elsewhere"), at("linked", own));
    // Both volumes get the same shared folder; only the mode of .Trash differs, 01777 with the
    // sticky bit against 0777 without. The mode is set by chmod because the mode given at creation
    // is cut by the umask.
    for (const char* name : {"sticky", "plain"})
        makeFixtureDir(at(name, shared + QStringLiteral("/files")));
    ::chmod(QFile::encodeName(at("sticky", QStringLiteral("/.Trash"))).constData(), 01777);
    ::chmod(QFile::encodeName(at("plain", QStringLiteral("/.Trash"))).constData(), 0777);
    // Here .Trash itself is real and sticky, and only the user's folder inside it is a link, so
    // the link check has to reach that level too.
    makeFixtureDir(at("linkedshared", QStringLiteral("/.Trash")));
    ::chmod(QFile::encodeName(at("linkedshared", QStringLiteral("/.Trash"))).constData(), 01777);
    QFile::link(home.root() + QStringLiteral("/elsewhere"), at("linkedshared", shared));
    makeFixtureDir(at("theirs", own + QStringLiteral("/files")));
    // Hides the fixture's root string for the rest of this test. Only root may give a folder away,
    // so without that right "theirs" stays with the current user and is expected as an ordinary
    // Trash further down.
    const bool root = isRoot();
    if (root)
        ::chown(QFile::encodeName(at("theirs", own)).constData(), uid + 1, uid + 1);

    QString table;
    // Each row holds the volume name, then type and source as one text, then the mount options.
    const char* types[][3] = {{"usb", "vfat /dev/sdb1", "rw"},          {"ram", "tmpfs tmpfs", "rw"},
                              {"fuse", "fuse /srv/data", "rw"},         {"readonly", "ext4 /dev/sdb2", "ro"},
                              {"network", "nfs4 server:/export", "rw"}, {"notrash", "ext4 /dev/sdb3", "rw"},
                              {"linked", "ext4 /dev/sdb4", "rw"},       {"sticky", "ext4 /dev/sdb5", "rw"},
                              {"plain", "ext4 /dev/sdb6", "rw"},        {"linkedshared", "ext4 /dev/sdb7", "rw"},
                              {"theirs", "ext4 /dev/sdb8", "rw"}};
    // Serves as mount id, minor device number and peer group, so no two rows share them.
    int id = 36;
    // Writes the table in the kernel's mountinfo layout. The first arg fills each %1, the second
    // call fills %2 to %4 in one pass, and %3 appears twice. The usb row becomes "36 25 8:36 /
    // <mount point> rw,relatime shared:36 - vfat /dev/sdb1 rw".
    for (const auto& [name, source, options] : types)
        table += QStringLiteral("%1 25 8:%1 / %2 %3,relatime shared:%1 - %4 %3\n")
                     .arg(id++)
                     .arg(at(name, {}), QLatin1String(options), QLatin1String(source));
    const QString fixture = writeFixtureFile(home.root() + QStringLiteral("/mountinfo"), table.toUtf8());
    // Neither of the last two folders is created, so nothing about the host's own devices can
    // enter through them.
    const SystemMountInfo mounts(fixture, home.root() + QStringLiteral("/no-dev"),
                                 home.root() + QStringLiteral("/no-sys"));

    // Checks the volume flags apart from the Trash lookup, so a failure shows which of the two
    // steps went wrong. The readonly row has a disk type but is mounted ro, and the network row is
    // rw but nfs4, so they test one half of the condition each.
    QSet<QString> writableLocal;
    for (const ScanPaths::MountedVolume& volume : ScanPaths::mountedVolumes(mounts))
        if (volume.isLocal && !volume.isReadOnly)
            writableLocal.insert(volume.url.toLocalFile());
    EXPECT_FALSE(writableLocal.contains(at("readonly", {})));
    EXPECT_FALSE(writableLocal.contains(at("network", {})));
    EXPECT_TRUE(writableLocal.contains(at("ram", {})));
    EXPECT_TRUE(writableLocal.contains(at("fuse", {})));

    // Order counts: volumes follow the mount table, and within a volume the shared form comes
    // before the private one, as "sticky" shows. "plain" appears with its private folder only,
    // since its .Trash lacks the sticky bit.
    QStringList expected{at("usb", own + "/files"),       at("ram", own + "/files"),    at("fuse", own + "/files"),
                         at("sticky", shared + "/files"), at("sticky", own + "/files"), at("plain", own + "/files")};
    // Goes at the end because "theirs" is the last row of the table.
    if (!root)
        expected.append(at("theirs", own + "/files"));  // not handed to another user here
    EXPECT_EQ(ScanPaths::trashDirectories(ScanPaths::mountedVolumes(mounts), uid), expected);
    // Another user's number finds nothing.
    EXPECT_TRUE(ScanPaths::trashDirectories(ScanPaths::mountedVolumes(mounts), uid + 2).isEmpty());
}

// Gives each test a fresh base folder with one example of what a walk must treat specially: hidden
// names, nested folders, a package and a link to a folder.
class EnumerationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = makeFixtureDir(home.root() + QStringLiteral("/base"));
        writeFixtureFile(base + QStringLiteral("/a.txt"));
        writeFixtureFile(base + QStringLiteral("/.hidden"));
        writeFixtureFile(base + QStringLiteral("/sub/b.txt"));
        // The file has an ordinary name inside a hidden folder. It may be listed only when hidden
        // entries are asked for, so skipping .inner has to skip what it holds too.
        writeFixtureFile(base + QStringLiteral("/sub/.inner/d.txt"));
        writeFixtureFile(base + QStringLiteral("/sub/deeper/c.txt"));
        // The upper case suffix still marks a package: it is listed as one entry, and its Contents
        // never show up, even in the full walk.
        writeFixtureFile(base + QStringLiteral("/Tool.APP/Contents/Info.plist"));
        // Is listed as an entry but not entered; otherwise the files of "sub" would be listed a
        // second time below "link".
        QFile::link(base + QStringLiteral("/sub"), base + QStringLiteral("/link"));
    }

    TempHome home;
    QString base;
    // Has to stay below the home member. Members are built in the order they are declared, and the
    // current scope must see the temporary home.
    ScanEngine engine{rulesWithFilters(), HomeDirectoryScope::current()};
};

// The level picks one of three modes. Zero gives the path itself, a positive number gives the
// direct children, and a negative one walks the whole tree.
TEST_F(EnumerationTest, LevelsHiddenEntriesLinksAndPackages)
{
    struct Case {
        qint64 level;
        bool hidden;
        QStringList expected;
    };
    const QStringList direct = {QStringLiteral("a.txt"), QStringLiteral("sub"), QStringLiteral("Tool.APP"),
                                QStringLiteral("link")};
    const QStringList deep = direct + QStringList{QStringLiteral("sub/b.txt"), QStringLiteral("sub/deeper"),
                                                  QStringLiteral("sub/deeper/c.txt")};
    // Levels 1 and 3 expect the same list: a larger positive number does not go deeper.
    const QList<Case> cases = {
        {0, false, {base}},
        {1, false, direct},
        {3, false, direct},
        {1, true, direct + QStringList{QStringLiteral(".hidden")}},
        {-1, false, deep},
        {-1, true,
         deep +
             QStringList{QStringLiteral(".hidden"), QStringLiteral("sub/.inner"), QStringLiteral("sub/.inner/d.txt")}},
    };
    for (const Case& c : cases) {
        int calls = 0;
        const QStringList got = engine.enumerate(base, c.level, c.hidden, [&calls] { ++calls; });
        QStringList expected;
        for (const QString& e : c.expected)
            expected.append(e.startsWith(u'/') ? e : base + u'/' + e);
        EXPECT_EQ(sorted(got), sorted(expected)) << "level " << c.level << " hidden " << c.hidden;
        // The base folder holds nothing unreadable, so the callback must stay silent in all modes.
        EXPECT_EQ(calls, 0);
    }
    // Depth first: a folder comes before what it holds.
    const QStringList walk = engine.enumerate(base, -1, false);
    EXPECT_LT(walk.indexOf(base + QStringLiteral("/sub")), walk.indexOf(base + QStringLiteral("/sub/deeper/c.txt")));
    EXPECT_LT(walk.indexOf(base + QStringLiteral("/sub/deeper")),
              walk.indexOf(base + QStringLiteral("/sub/deeper/c.txt")));
    // A hidden path itself is listed at level 0.
    EXPECT_EQ(engine.enumerate(base + QStringLiteral("/.hidden"), 0, false),
              QStringList{base + QStringLiteral("/.hidden")});
}

// The locked folder, then the base folder that holds it; each counts the entries it could not read.
TEST_CHILD(enumerateLockedAndBase)
{
    // The child body has no fixture, so it builds its own engine and gets the paths as arguments,
    // in the order the caller lists them: the locked folder, then the base.
    const ScanEngine engine{rulesWithFilters(), HomeDirectoryScope::current()};
    const QString locked = args.at(0), base = args.at(1);
    int positive = 0, recursive = 0;
    const QStringList direct = engine.enumerate(locked, 1, false, [&positive] { ++positive; });
    const QStringList walk = engine.enumerate(base, -1, false, [&recursive] { ++recursive; });
    // Shows that a walk goes on past a folder it cannot read instead of stopping there.
    const bool sawOthers = walk.contains(base + QStringLiteral("/sub/deeper/c.txt"));
    // Only one string goes back to the caller, so four facts are packed into it: entries in the
    // locked folder, errors at level 1, errors in the full walk, and whether the other files were
    // still found.
    return std::to_string(direct.size()) + "," + std::to_string(positive) + "," + std::to_string(recursive) + "," +
           (sawOthers ? "others" : "none");
}

TEST_F(EnumerationTest, MissingPathsAreSilentUnreadableOnesReport)
{
    int calls = 0;
    const auto count = [&calls] { ++calls; };
    // A path that is gone is no error in any of the three modes: the list is empty and the
    // callback stays silent.
    EXPECT_TRUE(engine.enumerate(base + QStringLiteral("/missing"), 1, false, count).isEmpty());
    EXPECT_TRUE(engine.enumerate(base + QStringLiteral("/missing"), -1, false, count).isEmpty());
    EXPECT_TRUE(engine.enumerate(base + QStringLiteral("/missing"), 0, false, count).isEmpty());
    EXPECT_EQ(calls, 0);

    // Made here and not in SetUp, because another test requires a base folder without read errors.
    // The file goes in before the mode drops to 0, while the folder can still be written.
    const QString locked = makeFixtureDir(base + QStringLiteral("/locked"));
    writeFixtureFile(locked + QStringLiteral("/secret.txt"));
    ::chmod(QFile::encodeName(locked).constData(), 0);
    // Opens the folders on the way down, so that the locked one is the only thing that refuses the
    // unprivileged reader.
    openUpForOthers(home.root());
    openUpForOthers(base);
    openUpForOthers(base + QStringLiteral("/sub"));
    openUpForOthers(base + QStringLiteral("/sub/deeper"));
    // Mode 0 does not stop root, so the reading is done without privileges. The mode is put back
    // before the assertion below, which may leave the test early and would otherwise leave a
    // folder that cleanup cannot empty.
    const auto result = runAsUnprivileged("enumerateLockedAndBase", {locked, base});
    ::chmod(QFile::encodeName(locked).constData(), 0700);
    ASSERT_TRUE(result.ran);
    // No entries from the locked folder, one error from reading it directly, one from meeting it
    // in the walk, and c.txt still found.
    EXPECT_EQ(result.output, "0,1,1,others");
}

TEST(CandidateTest, IDECachesAreNeverCandidates)
{
    struct Case {
        const char* path;
        bool inside;
    };
    // Case is ignored and the vendor folder itself counts as inside. Android Studio is matched by
    // the start of its folder name, so "AndroidStudio2023.1" counts while its neighbour "Chrome"
    // does not, and "com.jetbrains.x" is no match for "JetBrains".
    const Case cases[] = {
        {"/h/Library/Caches/JetBrains/IdeaIC/x", true},
        {"/h/library/caches/jetbrains", true},
        {"/h/Library/Caches", false},
        {"/h/Library/CACHES/jetBrains/x", true},
        {"/h/.cache/JetBrains/x", false},
        {"/h/Library/Caches/Google/AndroidStudio2023.1/x", true},
        {"/h/Library/caches/google/androidstudio", true},
        {"/h/Library/Caches/Google/Chrome/x", false},
        {"/h/Library/Caches/com.jetbrains.x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ScanPaths::isInsideIDECache(QString::fromLatin1(c.path)), c.inside) << c.path;
}

TEST(CandidateTest, FactsOfACandidate)
{
    TempHome home;
    ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
    const QString dir = home.root();
    const QString old = writeFixtureFile(dir + QStringLiteral("/old.log"), QByteArray(5000, 'x'));
    // 36 hours are a day and a half and must give an age of 1: only full days count, and the rest
    // is dropped.
    setModified(old, QDateTime::currentDateTime().addSecs(-36 * 3600));
    const QString future = writeFixtureFile(dir + QStringLiteral("/future.log"));
    // A time ahead of the clock has to give age 0, not a negative number.
    setModified(future, QDateTime::currentDateTime().addDays(3));
    const QString app = dir + QStringLiteral("/Tool.APP");
    writeFixtureFile(app + QStringLiteral("/Contents/Info.plist"),
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                     "<key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>\n");
    const QString lproj = makeFixtureDir(dir + QStringLiteral("/fr.lproj"));
    // Unlike the package suffix, the language suffix is matched by exact case, so neither the
    // folder nor its parent yields a language.
    const QString upperLproj = makeFixtureDir(dir + QStringLiteral("/DE.LPROJ.x/it.LPROJ"));

    auto candidate = engine.makeCandidate(old, false);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->fileAgeDays, 1);
    EXPECT_EQ(candidate->name, QStringLiteral("old.log"));
    EXPECT_EQ(candidate->url, QUrl::fromLocalFile(old));
    EXPECT_EQ(candidate->sizeKB, 0);  // not measured
    EXPECT_FALSE(candidate->isDirectory);

    candidate = engine.makeCandidate(old, true);
    // The size on disk comes from the allocated blocks, which lstat counts in units of 512 bytes:
    // 16 blocks give 16 * 512 / 1024 = 8 KB. The logical size comes from the length instead: 5000
    // / 1024 is cut to 4.
    struct stat st {};
    ::lstat(QFile::encodeName(old).constData(), &st);
    EXPECT_EQ(candidate->sizeKB, qint64(st.st_blocks) * 512 / 1024);
    EXPECT_EQ(candidate->logicalKB, 4);

    EXPECT_EQ(engine.makeCandidate(future, false)->fileAgeDays, 0);
    candidate = engine.makeCandidate(app, true);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->bundleId, QStringLiteral("com.example.tool"));
    EXPECT_TRUE(candidate->isDirectory);
    // Only Info.plist is counted; the Contents folder around it is not.
    EXPECT_EQ(candidate->subfileCount, 1);
    EXPECT_EQ(engine.makeCandidate(lproj, false)->languageKey, QStringLiteral("fr"));
    EXPECT_FALSE(engine.makeCandidate(upperLproj, false)->languageKey.has_value());
    EXPECT_FALSE(engine.makeCandidate(dir + QStringLiteral("/missing"), false).has_value());
}

}  // namespace

// "~/.cache" follows $XDG_CACHE_HOME only while it names a folder strictly inside the home; a value that
// leaves the home, is relative, or is the home itself gives the home's ".cache". Filters read the same.
TEST_F(ScanResolutionTest, CacheFolderFollowsXdgInsideTheHomeOnly)
{
    const QString h = home.home();
    // The folders exist for the possible outcomes, so a wrong choice of cache folder would return
    // a real path and fail, instead of passing as an empty list.
    for (const char* folder : {".cache/pip", ".xdg/pip", "real/pip", ".cachefoo"})
        makeFixtureDir(home.path(QString::fromLatin1(folder)));
    const QString elsewhere = makeFixtureDir(home.root() + QStringLiteral("/elsewhere/pip"));
    QFile::link(home.path(QStringLiteral("real")), home.path(QStringLiteral("lnk")));
    const QByteArray saved = qgetenv("XDG_CACHE_HOME");
    // The destructor runs however the test ends, so the last value from the table does not stay in
    // the environment for later tests in this process.
    struct Restore {
        QByteArray value;
        ~Restore() { qputenv("XDG_CACHE_HOME", value); }
    } restore{saved};

    struct Case {
        std::optional<QString> xdg;
        QString expected;  // below the home; empty: nothing
    };
    // chopped(4) cuts "/pip" off, which leaves the folder outside the home. Spelling does not
    // matter inside it: a trailing slash or "/./" still leads to ".xdg".
    const QList<Case> cases = {
        {std::nullopt, ".cache"},
        {h + "/.xdg", ".xdg"},
        {h + "/.xdg/", ".xdg"},
        {h + "/./.xdg", ".xdg"},
        {QStringLiteral(".xdg"), ".cache"},
        {QString(), ".cache"},
        {h, ".cache"},
        {h + "/", ".cache"},
        {elsewhere.chopped(4), ".cache"},
        {h + "/../elsewhere", ".cache"},
        {QStringLiteral("/"), ".cache"},
        {h + "/lnk", ""},  // a link below the home is not followed
    };
    // Built once, before the variable changes, so the engine has to read it at each resolve and
    // not keep the value from its construction.
    ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
    for (const Case& c : cases) {
        if (c.xdg)
            qputenv("XDG_CACHE_HOME", QFile::encodeName(*c.xdg));
        else
            qunsetenv("XDG_CACHE_HOME");
        const std::string label = c.xdg.value_or("(unset)").toStdString();
        const QStringList folder = c.expected.isEmpty() ? QStringList() : QStringList{home.path(c.expected)};
        const QStringList pip = c.expected.isEmpty() ? QStringList() : QStringList{home.path(c.expected + "/pip")};
        EXPECT_EQ(engine.resolve(absPath(QStringLiteral("~/.cache"), 1)), folder) << label;
        EXPECT_EQ(engine.resolve(absPath(QStringLiteral("~/.cache/pip"), 0)), pip) << label;
        // Only the folder itself is renamed, not a name that starts like it.
        EXPECT_EQ(engine.resolve(absPath(QStringLiteral("~/.cachefoo"), 0)), QStringList{h + "/.cachefoo"}) << label;

        FileCandidate inside;
        inside.name = QStringLiteral("wheels");
        // With ".xdg" the filter text "~/.cache/pip/" must read as the home's ".xdg/pip/", which
        // this path begins with. With the link value the candidate lies below the plain ".cache"
        // and must not match: a refused link does not fall back to the default folder.
        inside.path = home.path((c.expected.isEmpty() ? QStringLiteral(".cache") : c.expected) + "/pip/wheels");
        const RuleFilter below{FilterColumn::filepath, FilterRelation::begin, QStringLiteral("~/.cache/pip/"),
                               FilterDisposition::include};
        const FilterEvaluator evaluator({{QStringLiteral("below"), below}}, h);
        EXPECT_EQ(evaluator.test(below, inside), c.expected.isEmpty() ? FilterOutcome::no : FilterOutcome::yes)
            << label;
    }
}
