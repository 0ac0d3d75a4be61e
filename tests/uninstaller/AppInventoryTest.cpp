/*
 * Checks how installed applications are found, named, versioned, merged and measured, using real
 * bundles, scripts, launcher entries and links written below a temporary root. Tests lay out
 * files, call one stage of AppInventory and compare the paths or record fields it returns. The
 * folder walk gives the records that the registry stage adds to, and installedApps runs the
 * sources together. The options from optionsIn keep the machine's own registry tool, Flatpak apps
 * and packages out, so a test that needs such a source supplies a script or a fake. Cases that
 * need system folders or a second user are skipped unless run as root.
 */
#include "apps/AppBundle.h"
#include "support/FixtureApp.h"
#include "support/RunAsUnprivileged.h"
#include "support/SystemFolders.h"
#include "support/TempHome.h"
#include "apps/FlatpakInstallations.h"
#include "uninstaller/SystemPackages.h"
#include "scan/SizeAccountant.h"
#include "uninstaller/AppFootprint.h"
#include "uninstaller/AppInventory.h"
#include "uninstaller/UninstallFootprintFlow.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace std::chrono_literals;
using AppInventory::AppRecord;
using test::FixtureApp;
using test::StringsFormat;

namespace {

// A fixture's options: `root` holds the home and the shared Applications folder.
AppInventory::Options optionsIn(const QString& root, const QString& home)
{
    AppInventory::Options o;
    // The order counts: when both folders hold a bundle of the same identifier, the walk keeps the
    // one from the shared folder because it is named first.
    o.roots = {root + QStringLiteral("/Applications"), home + QStringLiteral("/Applications")};
    o.home = home;
    o.language = QStringLiteral("en");
    // No file exists at this path, and a missing tool adds nothing, so installedApps lists just
    // what the folders hold until a test puts a script here.
    o.registryTool = root + QStringLiteral("/no-such-tool");
    // The machine's own Flatpak apps and packages are not this test's.
    o.linuxSources.enabled = false;
    return o;
}

// Keeps the order of the records, so comparing its result with a list checks the sorting as well
// as the membership.
QStringList paths(const QList<AppRecord>& records)
{
    QStringList out;
    for (const AppRecord& r : records)
        out << r.url;
    return out;
}

// Gives a test its own root, with a shared Applications folder beside the home and a second one
// inside it, plus helpers that write bundles and scripts there.
class AppInventoryTest : public ::testing::Test {
protected:
    test::TempHome home;
    // Members are initialised in the order they are declared, so home has to stay above this line,
    // which reads its root.
    QString applications = home.root() + QStringLiteral("/Applications");

    AppInventory::Options options() const { return optionsIn(home.root(), home.home()); }

    // The identifier is inserted after the extra keys and so replaces one given among them. An
    // empty identifier is still written, which makes a bundle whose identifier is present but
    // blank.
    static QString makeApp(const QString& path, const QString& identifier, const QVariantMap& more = {})
    {
        FixtureApp fixture;
        fixture.info = more;
        fixture.info.insert(QStringLiteral("CFBundleIdentifier"), identifier);
        return fixture.create(path);
    }

    // Writes the script directly below the root, outside the home, and sets the owner's execute
    // bit, without which it could not be started as a registry tool.
    QString script(const QString& name, const QByteArray& body) const
    {
        const QString path = home.root() + u'/' + name;
        test::writeFixtureFile(path, "#!/bin/sh\n" + body);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
};

TEST_F(AppInventoryTest, WalkListsTwoLevelsOfBundlesInRootOrder)
{
    const QString homeApps = home.path("Applications");
    makeApp(applications + "/Shared.app", "com.example.shared");
    makeApp(homeApps + "/Shared.app", "com.example.shared");  // first root wins
    makeApp(homeApps + "/Mine.app", "com.example.mine");
    makeApp(applications + "/Tools/Editor.app", "com.example.editor");    // level 1
    makeApp(applications + "/A/B/Editor2.app", "com.example.editor2");    // level 2
    makeApp(applications + "/A/B/C/Editor3.app", "com.example.editor3");  // level 3: not listed
    // This folder ends in .app but has no Info.plist. It gives no record, and the bundle inside it
    // is not listed either, so the walk does not go on below such a name.
    QDir().mkpath(applications + "/Tools.app");                           // a folder, no bundle
    makeApp(applications + "/Tools.app/Inner.app", "com.example.inner");
    makeApp(applications + "/NoID.app", "");
    makeApp(applications + "/NoID.app/Contents/Nested.app", "com.example.nested");
    // Packaged.app is a good bundle with its own identifier, yet the expected list leaves it out:
    // the walk does not look inside a .bundle folder. Hidden folders and folder links are passed
    // over in the same way.
    makeApp(applications + "/Kit.bundle/Packaged.app", "com.example.packaged");
    makeApp(applications + "/.hidden/Hidden.app", "com.example.hidden");
    makeApp(home.root() + "/elsewhere/Linked.app", "com.example.linked");
    ASSERT_EQ(::symlink(QFile::encodeName(home.root() + "/elsewhere").constData(),
                        QFile::encodeName(applications + "/Link").constData()),
              0);
    // A link named like a bundle that leads to the root of the file system. Following it would
    // take the walk out of the test's folders.
    ASSERT_EQ(::symlink("/", QFile::encodeName(applications + "/Root.app").constData()), 0);
    makeApp(applications + "/Safari.app", "com.apple.Safari");
    makeApp(applications + "/Quorvane.app", "com.hollisk.quorvane");
    makeApp(applications + "/Line\nFeed.app", "com.example.linefeed");

    const QList<AppRecord> records = AppInventory::appsInFolders(options());
    // The result is sorted by display name: Editor, Editor2, Line Feed, Mine, Shared. Root order
    // decides just which copy of com.example.shared survives, which is why Mine from the second
    // root stands before Shared from the first. Safari and Quorvane are left out by their
    // identifiers.
    EXPECT_EQ(paths(records),
              QStringList({applications + "/Tools/Editor.app", applications + "/A/B/Editor2.app",
                           applications + "/Line\nFeed.app", homeApps + "/Mine.app", applications + "/Shared.app"}));
    EXPECT_EQ(records[2].displayName, QStringLiteral("Line\nFeed"));
    EXPECT_EQ(records[3].displayPath, QStringLiteral("~/Applications/Mine.app"));
}

TEST_F(AppInventoryTest, RecordFields)
{
    FixtureApp photo;
    photo.info = {{"CFBundleIdentifier", "com.example.photostudio"},
                  {"CFBundleDisplayName", "Photo Studio"},
                  {"CFBundleName", "PhotoStudio"},
                  {"CFBundleShortVersionString", "3.1b"}};
    photo.executable = QStringLiteral("PhotoStudio");
    photo.create(applications + "/Photo Studio.app");
    const QString program = applications + "/Photo Studio.app/Contents/MacOS/PhotoStudio";
    // The first time is the access time and the second the modification time. They differ so that
    // the check of lastUsedAt below shows which of the two was read.
    const timespec times[2] = {{1'700'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(program).constData(), times, 0), 0);

    // Shared by the makeRecord calls in this test. A call that gives a record adds its identifier
    // here, and a later bundle with that identifier is then refused.
    QSet<QString> seen;
    const auto record =
        AppInventory::makeRecord(applications + "/Photo Studio.app", "com.hollisk.quorvane", home.home(), "en", seen);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->displayName, QStringLiteral("Photo Studio"));
    EXPECT_EQ(record->rawNames, QStringList({"Photo Studio", "PhotoStudio"}));
    // Photo Studio and PhotoStudio both reduce to photostudio, so two raw names leave one
    // normalized name.
    EXPECT_EQ(record->normalizedNames, QSet<QString>{"photostudio"});
    EXPECT_EQ(record->version, QStringLiteral("3.1b"));
    EXPECT_EQ(record->displayPath, applications + "/Photo Studio.app");
    ASSERT_TRUE(record->lastUsedAt);
    EXPECT_EQ(record->lastUsedAt->toSecsSinceEpoch(), 1'700'000'000);
    EXPECT_EQ(record->appBytes, 0);
    EXPECT_EQ(record->dataBytes, 0);
    EXPECT_EQ(record->sizeBytes, 0);
    // Making a record measures nothing. The zeros above mean not yet measured, and this flag is
    // what tells them from a real size of zero.
    EXPECT_FALSE(record->sizeKnown);
    EXPECT_TRUE(seen.contains("com.example.photostudio"));
    // Seen once: a second bundle of the identifier gives no record.
    EXPECT_FALSE(AppInventory::makeRecord(applications + "/Photo Studio.app", "", home.home(), "en", seen));

    // Every key read with a wrong type counts as missing; an executable that is no plain name gives no
    // access time (this one would name /etc/passwd from inside Contents/MacOS).
    const QString escapeToPasswd = QStringLiteral("../").repeated(64) + QStringLiteral("etc/passwd");
    makeApp(applications + "/Odd.app", "com.example.odd",
            {{"CFBundleDisplayName", qint64(7)},
             {"CFBundleName", QVariantList{"x"}},
             {"CFBundleExecutable", escapeToPasswd},
             {"CFBundleShortVersionString", 1.5},
             {"CFBundleDevelopmentRegion", QVariantMap{{"a", "b"}}}});
    // The folder has to exist for the ../ steps to resolve through it. Without it the lookup would
    // fail on a missing folder, and the empty access time would not show that the name was
    // refused.
    QDir().mkpath(applications + "/Odd.app/Contents/MacOS");
    const auto odd = AppInventory::makeRecord(applications + "/Odd.app", "", home.home(), "en", seen);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->displayName, QStringLiteral("Odd"));
    EXPECT_EQ(odd->version, QString());
    // The executable's name is still kept as a raw name although it is not used as a path.
    // CFBundleName was a list, so it adds nothing, and the display name comes from the file name.
    EXPECT_EQ(odd->rawNames, QStringList({"Odd", escapeToPasswd}));
    EXPECT_EQ(odd->lastUsedAt, std::nullopt);
    FixtureApp number;
    // The identifier is a number, so it counts as missing, and without an identifier there is no
    // record even though the name is good.
    number.info = {{"CFBundleIdentifier", qint64(5)}, {"CFBundleName", "Number"}};
    number.create(applications + "/Number.app");
    EXPECT_FALSE(AppInventory::makeRecord(applications + "/Number.app", "", home.home(), "en", seen));
}

TEST_F(AppInventoryTest, LocalizedDisplayName)
{
    // One bundle to make and the name it should show: the language asked for, the localizations it
    // carries, the name stored in the Chinese one, the encoding of its strings file and the
    // expected result.
    struct Case {
        const char* language;
        QStringList localizations;
        QString chineseName;
        StringsFormat format;
        const char* expected;
    };
    const QString zhang = QString::fromUtf8("账本");
    const QList<Case> cases = {
        {"zh-Hans", {"zh-Hans", "en"}, zhang, StringsFormat::utf8, "账本"},
        {"zh_CN", {"zh-Hans", "en"}, zhang, StringsFormat::utf16, "账本"},
        {"zh-Hans", {"zh-Hans", "en"}, zhang, StringsFormat::binaryPlist, "账本"},
        {"zh-Hant", {"zh-Hans", "en"}, zhang, StringsFormat::utf8, "Ledger"},            // the script test fails
        {"zh-Hant", {"en"}, zhang, StringsFormat::utf8, "Ledger"},                       // the language test fails
        {"zh-Hans", {"zh-Hans", "en"}, "ledger", StringsFormat::utf8, "Ledger"},         // same up to case
        {"zh-Hans", {"zh-Hans"}, "CFBundleDisplayName", StringsFormat::utf8, "Ledger"},  // the key itself
        {"zh-Hans", {"zh-Hans"}, "", StringsFormat::utf8, "Ledger"},
    };
    int n = 0;
    for (const Case& c : cases) {
        FixtureApp fixture;
        fixture.info = {{"CFBundleIdentifier", QStringLiteral("com.example.ledger%1").arg(n)},
                        {"CFBundleName", "Ledger"}};
        // The English localization repeats the base name Ledger, and other localizations get the
        // name of the case. A result of Ledger therefore means that the Chinese name was passed
        // over.
        for (const QString& l : c.localizations)
            fixture.localizations << test::FixtureLocalization{
                l, {{"CFBundleDisplayName", l == "en" ? QStringLiteral("Ledger") : c.chineseName}}, c.format};
        // The identifier above has already used n, so raising it here gives the bundle and its
        // identifier the same number and the next case a new one.
        const QString path = fixture.create(applications + QStringLiteral("/Ledger%1.app").arg(n++));
        // A fresh set for each case, so no record can be refused because of an earlier one.
        QSet<QString> seen;
        const auto record = AppInventory::makeRecord(path, "", home.home(), c.language, seen);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->displayName, QString::fromUtf8(c.expected))
            << c.language << " " << c.chineseName.toStdString();
    }
    // The base name falls back to the file name when empty.
    makeApp(applications + "/Blank.app", "com.example.blank", {{"CFBundleDisplayName", ""}});
    QSet<QString> seen;
    EXPECT_EQ(AppInventory::makeRecord(applications + "/Blank.app", "", home.home(), "en", seen)->displayName,
              QStringLiteral("Blank"));
}

TEST_F(AppInventoryTest, LocalizationCodes)
{
    struct Case {
        const char* a;
        const char* b;
        bool matches;
    };
    // For Chinese the region settles the script, so zh_CN matches zh-Hans and zh-Hant-TW matches
    // zh-HK, while zh-Hans and zh-TW differ. A bare zh has no script and does not match zh-Hans.
    // For Portuguese and English the region makes no difference, and neither does letter case.
    const QList<Case> cases = {
        {"zh_CN", "zh-Hans", true}, {"zh-Hant-TW", "zh-HK", true}, {"zh-Hans", "zh-TW", false},
        {"pt-BR", "pt-PT", true},   {"zh", "zh-Hans", false},      {"EN", "en-GB", true},
        {"de", "en", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppInventory::localizationMatches(c.a, c.b), c.matches) << c.a << " " << c.b;
    // The region outweighs the script that is written out: CN gives hans although the code says
    // Hant. Callers that compare codes get the script of the region here.
    EXPECT_EQ(AppInventory::languageAndScript("zh-Hant-CN"), std::make_pair(QString("zh"), QString("hans")));
    EXPECT_EQ(AppInventory::languageAndScript("ZH"), std::make_pair(QString("zh"), QString()));
}

TEST_F(AppInventoryTest, DisplayPath)
{
    EXPECT_EQ(AppInventory::displayPath("/Users/ana", "/Users/ana"), QStringLiteral("~"));
    EXPECT_EQ(AppInventory::displayPath("/Users/ana/Applications/Ledger.app", "/Users/ana"),
              QStringLiteral("~/Applications/Ledger.app"));
    // The home is cut off only at a whole folder name. /Users/anabel begins with the same letters
    // as /Users/ana but is another user's folder, so its path stays in full.
    EXPECT_EQ(AppInventory::displayPath("/Users/anabel/Applications/A.app", "/Users/ana"),
              QStringLiteral("/Users/anabel/Applications/A.app"));
    EXPECT_EQ(AppInventory::displayPath(home.path("x")), QStringLiteral("~/x"));  // the current home
}

TEST_F(AppInventoryTest, RegisterDumpLines)
{
    // A line counts when it starts with path: in the first column, so the indented one is dropped.
    // White space around the path is trimmed, and the text from the last address marker on is cut,
    // which turns My (0x1) App.app (0x2c) into My (0x1) App.app. Inner.app lies inside another
    // bundle and is left out. Paths keep the order of the dump.
    const QString dump = QStringLiteral("bundle id: 1\n"
                                        "path:      \t/Applications/Editor.app (0x1a2b)\t\n"
                                        "path: /Applications/Editor.app\n"               // no ".app " in the line
                                        "path: /Applications/My (0x1) App.app (0x2c)\n"  // cut at the last marker
                                        "path: /Applications/Outer.app/Contents/Helpers/Inner.app (0x3)\n"
                                        "path: /Applications/Tool.app /x (0x4)\n"  // does not end in ".app"
                                        "  path: /Applications/Indented.app (0x5)\n"
                                        "\n\n"
                                        "path: /Users/ana/Downloads/Editor.app (0x6)\n");
    EXPECT_EQ(
        AppInventory::parseRegisterDump(dump),
        QStringList({"/Applications/Editor.app", "/Applications/My (0x1) App.app", "/Users/ana/Downloads/Editor.app"}));
}

TEST_F(AppInventoryTest, VersionRule)
{
    using V = QList<qint64>;
    // A component that is not wholly digits counts as 0 instead of giving its leading digits, so
    // 3b becomes 0 and not 3.
    EXPECT_EQ(AppInventory::versionComponents("1.2.3b"), V({1, 2, 0}));
    // Empty components are skipped, but +3 and a 4 with a space before it are kept as 0, because a
    // sign or a space is no digit. Six pieces between the dots leave three numbers.
    EXPECT_EQ(AppInventory::versionComponents("..2..+3. 4"), V({2, 0, 0}));
    // Twenty nines do not fit in 64 bits, and a number that overflows counts as 0 rather than as
    // the largest value.
    EXPECT_EQ(AppInventory::versionComponents("99999999999999999999"), V({0}));
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    // Missing components compare as zero, so 2.0 equals 2, and 1.0a, read as 1 and 0, equals 1.
    // Numbers are compared by value, which puts 1.10 above 1.9, where a comparison of text would
    // put it below.
    for (const Case& c : QList<Case>{{"1.10", "1.9", 1},
                                     {"1.9", "1.10", -1},
                                     {"2.0", "2", 0},
                                     {"", "0.1", -1},
                                     {"1.0a", "1", 0},
                                     {"1.0.1", "1", 1}})
        EXPECT_EQ(
            AppInventory::compareVersions(AppInventory::versionComponents(c.a), AppInventory::versionComponents(c.b)),
            c.result)
            << c.a << " vs " << c.b;
}

TEST_F(AppInventoryTest, RegistryOnlyApplications)
{
    const QString downloads = home.path("Downloads");
    QList<AppRecord> records = AppInventory::appsInFolders(options());
    ASSERT_TRUE(records.isEmpty());
    makeApp(applications + "/Walked.app", "com.example.walked");
    // Walked again now that one bundle exists. This record is what addRegisteredApps starts from,
    // and its identifier is what makes the copy in Downloads a known app.
    records = AppInventory::appsInFolders(options());
    ASSERT_EQ(records.size(), 1);

    QStringList urls;
    // Makes a real bundle and appends its path to the list, so the order of the calls below is the
    // order in which the registry would name them.
    auto add = [&](const QString& path, const QString& id, const QString& version = {}) {
        makeApp(path, id, {{"CFBundleShortVersionString", version}});
        urls << path;
    };
    add(downloads + "/Editor.app", "com.example.editor");
    add(downloads + "/Walked.app", "com.example.walked");  // known from the walk
    add(downloads + "/Safari.app", "com.apple.Safari");
    add(downloads + "/Quorvane.app", "com.hollisk.quorvane");
    add(downloads + "/NoID.app", "");
    // Versions: 1.10 beats 1.9 in either order; equal versions keep the first in the dump.
    add(downloads + "/a/Up.app", "com.example.up", "1.9");
    add(downloads + "/b/Up.app", "com.example.up", "1.10");
    add(downloads + "/c/Down.app", "com.example.down", "1.10");
    add(downloads + "/d/Down.app", "com.example.down", "1.9");
    add(downloads + "/e/Same.app", "com.example.same", "2.0");
    add(downloads + "/f/Same.app", "com.example.same", "2");
    // Refused by their paths, each a real bundle.
    int n = 0;
    // A separate identifier for each bundle means that a path let through by mistake shows up as
    // an extra record instead of disappearing as a duplicate of another.
    for (const QString& refused :
         {home.path("Library/Caches/X.app"), home.path("Library/Developer/X.app"), downloads + "/.Trash/X.app",
          downloads + "/.cache/X.app", downloads + "/a.noindex/.noindex/X.app", downloads + "/DerivedData/X.app",
          downloads + "/sandbox_envs_dir/X.app", downloads + "/Daemon Containers/X.app",
          downloads + "/installed_versions/X.app", downloads + "/plugins/cache/X.app",
          downloads + "/plugins/marketplaces/X.app", downloads + "/prebuilds/X.app", downloads + "/Cellar/X.app",
          downloads + "/.chromium-browser-snapshots/X.app"})
        add(refused, QStringLiteral("com.example.refused%1").arg(n++));
    // These two paths have no bundle on disk. RegistryPathsUnderRefusedSystemFolders tries the
    // same prefixes with real ones.
    urls << "/System/Applications/X.app"
         << "/Volumes/Disk/X.app";

    AppInventory::addRegisteredApps(records, urls, options());
    // The walked record stays in front, and the added ones follow as Down, Editor, Same, Up rather
    // than in the order of the dump. Of the pairs, c wins with 1.10 over 1.9, b does so although
    // it came second, and e stays because 2.0 and 2 are equal.
    EXPECT_EQ(paths(records),
              QStringList({applications + "/Walked.app", downloads + "/c/Down.app", downloads + "/Editor.app",
                           downloads + "/e/Same.app", downloads + "/b/Up.app"}));
}

// The registry's absolute prefixes, each on a real bundle where the registry would list it; bundles that
// only resemble them are kept, so it is the path that refuses, not a failed read.
TEST_F(AppInventoryTest, RegistryPathsUnderRefusedSystemFolders)
{
    if (!test::isRoot())
        GTEST_SKIP() << "making bundles below /System, /Volumes and /Library needs root";
    // These bundles go into the machine's real system folders, so a random 64-bit number in their
    // names keeps them from meeting anything already there, including what a parallel run has
    // made.
    const QString tag = "twk-itest-" + QString::number(QRandomGenerator::global()->generate64(), 36);
    test::SystemFolders folders;
    QStringList made;
    // Removes the bundles when the test ends, also when an assertion leaves it early. It holds a
    // reference, so paths added to the list later are covered. Being declared after folders, it is
    // destroyed before it, while the folders that were made are still in place.
    struct Cleanup {
        QStringList& bundles;
        ~Cleanup()
        {
            for (const QString& bundle : bundles)
                QDir(bundle).removeRecursively();
        }
    } cleanup{made};
    QStringList urls;
    QList<AppRecord> records;
    int n = 0;
    // A failed assertion returns from this lambda, not from the test. The path is noted for
    // removal before the bundle is written, so a half-written one is cleared away as well.
    const auto add = [&](const QString& path) {
        ASSERT_TRUE(folders.make(QFileInfo(path).path())) << path.toStdString();
        made << path;
        makeApp(path, QStringLiteral("com.example.system%1").arg(n++));
        urls << path;
    };
    for (const QString& refused :
         {"/System/Applications/" + tag + ".app", "/Volumes/" + tag + "/X.app", "/Library/Apple/" + tag + ".app",
          "/Library/Developer/" + tag + ".app", "/Library/Caches/" + tag + ".app"})
        add(refused);
    // Apple- followed by the tag shares its first letters with /Library/Apple but is a different
    // name, and System and Volumes stand here in the middle of a path. A prefix has to match whole
    // folder names from the root on to refuse a bundle.
    const QStringList kept = {"/Library/Apple-" + tag + ".app", "/Library/" + tag + "/System/X.app",
                              "/Library/" + tag + "/Volumes/X.app"};
    for (const QString& path : kept)
        add(path);
    // The two kept bundles below this folder are removed by their own entries. This one then takes
    // the System and Volumes folders that were left around them.
    made << "/Library/" + tag;
    AppInventory::addRegisteredApps(records, urls, options());
    // Both sides are sorted because the question is which paths are kept, not their order.
    QStringList expected = kept;
    expected.sort();
    QStringList found = paths(records);
    found.sort();
    EXPECT_EQ(found.join(u'\n').toStdString(), expected.join(u'\n').toStdString());
}

TEST_F(AppInventoryTest, RegistryTool)
{
    // The pair is chosen for its sorting: 2 comes before 10 by value, and the capital letter is
    // ignored. A plain comparison of characters would put Editor 10 first on both counts.
    makeApp(applications + "/Editor 10.app", "com.example.editor10");
    makeApp(applications + "/editor 2.app", "com.example.editor2");
    makeApp(home.path("Downloads/Zeta.app"), "com.example.zeta");
    // On disk but not in the first dump, so it must be missing from the first listing. It appears
    // once the second script names it.
    makeApp(home.path("Downloads/Alpha.app"), "com.example.alpha");
    const QByteArray dump = "path: " + QFile::encodeName(home.path("Downloads/Zeta.app")) + " (0x1)\n";

    AppInventory::Options o = options();
    // The script fails unless its first argument is -dump, so a result also shows that the tool
    // was called with the right argument.
    o.registryTool = script("lsregister", "[ \"$1\" = -dump ] || exit 1\nprintf '%s' '" + dump + "'\n");
    EXPECT_EQ(AppInventory::registeredAppURLs(o.registryTool, 5s), QStringList{home.path("Downloads/Zeta.app")});
    // Walk and registry together, in localized standard order.
    EXPECT_EQ(paths(AppInventory::installedApps(o)),
              QStringList(
                  {applications + "/editor 2.app", applications + "/Editor 10.app", home.path("Downloads/Zeta.app")}));

    // A tool that never exits is stopped at its time-out; what it wrote counts.
    const QByteArray partial = "path: " + QFile::encodeName(home.path("Downloads/Alpha.app")) + " (0x2)\n";
    // With exec the sleep takes the place of the shell, so stopping the tool stops the one process
    // there is. A sleep started as a child could live on and hold the output pipe open.
    o.registryTool = script("hanging", "printf '%s' '" + partial + "'\nexec sleep 100\n");
    o.registryTimeout = 200ms;
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(paths(AppInventory::installedApps(o)),
              QStringList(
                  {home.path("Downloads/Alpha.app"), applications + "/editor 2.app", applications + "/Editor 10.app"}));
    // The script would sleep for 100 seconds, so finishing within 5 shows that the time-out of 200
    // ms ended it, with a wide margin for a slow machine.
    EXPECT_LT(clock.elapsed(), 5000);

    // Output that is not UTF-8, and a tool that is missing, add nothing.
    o.registryTool = script("invalid", "printf '%s\\377\\n' '" + dump.trimmed() + "'\n");
    // The shell's printf turns the octal escape 377 into the byte 0xFF, which cannot occur in
    // UTF-8. The path in front of it is good, yet nothing is taken from the output.
    EXPECT_EQ(AppInventory::registeredAppURLs(o.registryTool, 5s), QStringList());
    EXPECT_EQ(AppInventory::registeredAppURLs(home.root() + "/absent", 5s), QStringList());
    EXPECT_EQ(AppInventory::registeredAppURLs(AppInventory::registryToolPath, 5s), QStringList());
}

// Runs in a process of another user, where args holds the root and the home.
// UnreadableFolderContributesNothing starts it by this name and reads the returned text, so the
// name and the order of the arguments must agree in both places.
TEST_CHILD(appsInApplications)
{
    AppInventory::Options o = optionsIn(args.at(0), args.at(1));
    // Searches the shared folder alone, as its permissions are the ones the test sets.
    o.roots = {args.at(0) + QStringLiteral("/Applications")};
    return paths(AppInventory::appsInFolders(o)).join(u',').toStdString();
}

TEST_F(AppInventoryTest, UnreadableFolderContributesNothing)
{
    if (!test::isRoot())
        GTEST_SKIP() << "needs root to drop to another user";
    makeApp(applications + "/Open.app", "com.example.open");
    makeApp(applications + "/Locked/Closed.app", "com.example.closed");
    // The other user needs the execute bit on each folder on the way down, so the root, the shared
    // folder and the bundle are opened. Locked is then what stands between that user and the
    // second bundle.
    for (const QString& p : {home.root(), applications})
        ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0755), 0);
    for (const QString& p : QStringList{applications + "/Open.app", applications + "/Open.app/Contents"})
        ASSERT_EQ(::chmod(QFile::encodeName(p).constData(), 0755), 0);
    // The identifier is read from this file, so it has to be readable too, or Open.app would be
    // missing for a reason the test does not mean.
    ASSERT_EQ(::chmod(QFile::encodeName(applications + "/Open.app/Contents/Info.plist").constData(), 0644), 0);
    // Mode 0700 lets the owner alone list or enter the folder. Closed.app is a good bundle, so its
    // absence comes from this mode.
    ASSERT_EQ(::chmod(QFile::encodeName(applications + "/Locked").constData(), 0700), 0);
    const auto outcome = test::runAsUnprivileged("appsInApplications", {home.root(), home.home()});
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.output, (applications + "/Open.app").toStdString());
}

}  // namespace

namespace {

constexpr auto runnable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Writes a file its owner can run and returns its path. The head decides what it passes for: a
// shell script by default, or an AppImage when given the ELF bytes with the mark.
QString program(const QString& path, const QByteArray& head = "#!/bin/sh\n")
{
    test::writeFixtureFile(path, head);
    QFile::setPermissions(path, runnable);
    return path;
}

}  // namespace

// An AppImage's own folders in the desktop's config, data, cache and state folders are found by every name it
// goes by: its file name without version and extension, its launcher's desktop id, Name and StartupWMClass, in
// any case. A name another listed app goes by too is shared and starts unticked.
TEST_F(AppInventoryTest, AnAppImagesFoldersAreFoundByEveryNameItGoesBy)
{
    QByteArray appImage(16, '\0');
    appImage.replace(0, 4,
                     "\x7f"
                     "ELF");
    appImage.replace(8, 3, "AI\x02");
    const QString foobar = program(home.path("Applications/Foobar-1.2.AppImage"), appImage);
    test::writeFixtureFile(home.path(".local/share/applications/foobar.desktop"),
                           "[Desktop Entry]\nType=Application\nName=Foobar Editor\nStartupWMClass=FooWindow\nExec=" +
                               QFile::encodeName(foobar) + " %U\n");
    // Another app goes by "FooWindow" too, by its file name.
    program(home.path("AppImages/FooWindow-3.0-x86_64.AppImage"), appImage);
    // These follow from three of its names in turn: Foobar from the file name without 1.2, foobar
    // from the desktop id, and foobar-editor from the launcher's Name, with the space written as a
    // hyphen and letter case ignored.
    const QStringList own = {".config/Foobar", ".local/share/foobar", ".cache/foobar-editor"};
    // Both spell the StartupWMClass FooWindow in another case. The second AppImage goes by that
    // name too, so the folders are found but may belong to either app.
    const QStringList shared = {".local/state/FOOWINDOW", ".config/foowindow"};
    for (const QString& folder : own + shared)
        test::writeFixtureFile(home.path(folder + "/data"), QByteArray(2048, 'f'));
    // Begins with Foobar but is a different name. The lists below are compared in full, so this
    // folder would show up if matching stopped at a prefix.
    test::writeFixtureFile(home.path(".config/Foobarista/data"), "keep");

    AppInventory::Options o = options();
    // This replaces the whole group of Linux options, so the fakes have to be set after it. The
    // options hold plain pointers to them, and both must stay alive for as long as the options are
    // used.
    o.linuxSources = {.enabled = true, .searchPath = {"/usr/bin", "/bin"}};
    FakeFlatpakInstallations flatpaks;
    FakeSystemPackages packages;
    o.linuxSources.flatpaks = &flatpaks;
    o.linuxSources.packages = &packages;
    const QList<AppRecord> apps = AppInventory::installedApps(o);
    const auto app = std::find_if(apps.begin(), apps.end(), [&](const AppRecord& r) { return r.url == foobar; });
    ASSERT_NE(app, apps.end());
    EXPECT_EQ(app->displayName, "Foobar Editor");

    AppFootprint::Roots roots{home.home(), home.root() + "/system"};
    // The scan needs the other listed apps to see that FooWindow is not this app's name alone.
    // Without them it could not tell a shared folder from an own one.
    roots.listedApps = apps;
    QStringList ticked, unticked;
    for (const FootprintEntry& e : AppFootprint::scan(*app, roots).entries)
        (UninstallFootprintFlow::isDefaultSelected(e, app->bundleID) ? ticked : unticked)
            << AppInventory::displayPath(e.path, home.home());
    ticked.sort();
    unticked.sort();
    // The AppImage itself and its launcher entry belong to the footprint beside the data folders,
    // and they start ticked.
    QStringList expectedTicked = {"~/Applications/Foobar-1.2.AppImage", "~/.local/share/applications/foobar.desktop"};
    for (const QString& folder : own)
        expectedTicked << "~/" + folder;
    expectedTicked.sort();
    QStringList expectedUnticked;
    for (const QString& folder : shared)
        expectedUnticked << "~/" + folder;
    expectedUnticked.sort();
    EXPECT_EQ(ticked, expectedTicked);
    EXPECT_EQ(unticked, expectedUnticked);
}

// Beside the bundles: Flatpak apps, AppImages (named by the desktop entry that runs them when there is one),
// programs installed into the home, and the desktop applications of system packages, one record a package.
TEST_F(AppInventoryTest, LinuxAppsOfEachSource)
{
    FakeFlatpakInstallations flatpaks;
    flatpaks.list = {FlatpakApp{.id = "org.example.Quill",
                                .installation = "user",
                                .deployPath = home.path(".local/share/flatpak/app/org.example.Quill"),
                                .activePath = home.path(".local/share/flatpak/app/org.example.Quill/x86_64/stable/c0"),
                                .arch = "x86_64",
                                .branch = "stable",
                                .command = "quill",
                                .name = "Quill",
                                .localizedNames = {{"zh_CN", "羽毛笔"}},
                                .icon = "org.example.Quill",
                                .desktopId = "org.example.Quill.desktop",
                                .version = "3.1"}};
    QByteArray elf(16, '\0');
    elf.replace(0, 4,
                "\x7f"
                "ELF");
    QByteArray appImage = elf;
    appImage.replace(8, 3, "AI\x02");
    const QString paint = program(home.path("Applications/Paint-2.0-x86_64.AppImage"), appImage);
    const QString draw = program(home.path("AppImages/Draw-2.0.1-x86_64.AppImage"), appImage);
    test::writeFixtureFile(home.path(".local/share/applications/appimagekit-draw.desktop"),
                           "[Desktop Entry]\nType=Application\nName=Draw Board\nIcon=draw\nX-AppImage-Version=3.1.0\nExec=" +
                               QFile::encodeName(draw) + " %U\n");
    // Lies below the root but outside the home, so its entries come from the system folders and
    // not from the user's own launchers.
    const QString sysApps = home.root() + "/usr/share/applications";
    test::writeFixtureFile(sysApps + "/writer.desktop",
                           "[Desktop Entry]\nType=Application\nName=Writer\nExec=true %f\n");
    test::writeFixtureFile(sysApps + "/calc.desktop", "[Desktop Entry]\nType=Application\nName=Calc\nExec=true\n");
    test::writeFixtureFile(sysApps + "/unowned.desktop",
                           "[Desktop Entry]\nType=Application\nName=Unowned\nExec=true\n");
    test::writeFixtureFile(sysApps + "/helper.desktop",
                           "[Desktop Entry]\nType=Application\nName=Helper\nNoDisplay=true\nExec=true\n");
    FakeSystemPackages packages;
    const QString suite = "office-suite;7.4-1;amd64;installed:debian";
    // unowned.desktop is left out on purpose: an entry with no package behind it gives no record.
    // The helper has an owner but is hidden by NoDisplay, so it tests a different reason to be
    // passed over.
    packages.ownerOf = {
        {sysApps + "/writer.desktop", suite}, {sysApps + "/calc.desktop", suite}, {sysApps + "/helper.desktop", suite}};
    // The last path does not exist. A package may list such files, and the size taken from the
    // others must still come out above zero.
    packages.filesOf = {
        {suite, {sysApps + "/writer.desktop", sysApps + "/calc.desktop", "/usr/bin/office-suite-missing"}}};

    AppInventory::Options o = options();
    // The Flatpak app stores its Chinese name under zh_CN, so asking for zh-Hans also checks that
    // the two codes are matched by script.
    o.language = "zh-Hans";
    o.linuxSources = {.enabled = true,
                      .flatpaks = &flatpaks,
                      .packages = &packages,
                      .systemApplicationFolders = {sysApps},
                      .searchPath = {"/usr/bin", "/bin"}};
    QMap<QString, AppRecord> byId;
    for (const AppRecord& r : AppInventory::installedApps(o))
        byId.insert(r.bundleID, r);
    // The map sorts its keys and is compared in full, so this also shows that unowned, helper and
    // writer have no record under their own ids. An AppImage without a launcher is known by its
    // path after appimage:, one with a launcher by the desktop id.
    EXPECT_EQ(byId.keys(), (QStringList{"appimage:" + paint, "appimagekit-draw", "calc", "org.example.Quill"}));

    const AppRecord& quill = byId["org.example.Quill"];
    EXPECT_EQ(quill.source.kind, AppInventory::AppKind::flatpak);
    EXPECT_EQ(quill.displayName, QStringLiteral("羽毛笔"));
    EXPECT_EQ(quill.version, "3.1");
    EXPECT_EQ(quill.url, home.path(".local/share/flatpak/app/org.example.Quill"));
    EXPECT_EQ(quill.displayPath, "~/.local/share/flatpak/app/org.example.Quill");
    // Put together from the id, the architecture and the branch, with app/ in front.
    EXPECT_EQ(quill.source.flatpakRef, "app/org.example.Quill/x86_64/stable");
    // The shown name comes first, then the plain name, then the command. Quill and quill differ in
    // case and are both kept.
    EXPECT_EQ(quill.rawNames, (QStringList{QStringLiteral("羽毛笔"), "Quill", "quill"}));

    EXPECT_EQ(byId["appimage:" + paint].displayName, "Paint");
    EXPECT_EQ(byId["appimage:" + paint].rawNames, (QStringList{"Paint", "Paint-2.0-x86_64"}));
    EXPECT_EQ(byId["appimage:" + paint].version, "2.0");  // from its name
    const AppRecord& drawRecord = byId["appimagekit-draw"];
    EXPECT_EQ(drawRecord.source.kind, AppInventory::AppKind::appImage);
    EXPECT_EQ(drawRecord.displayName, "Draw Board");
    EXPECT_EQ(drawRecord.url, draw);
    EXPECT_EQ(drawRecord.source.icon, "draw");
    EXPECT_EQ(drawRecord.version, "3.1.0");  // its entry's, over its name's 2.0.1

    // The package's visible entries make one record, named by the first; its size is its files'.
    const AppRecord& office = byId["calc"];
    EXPECT_EQ(office.source.kind, AppInventory::AppKind::package);
    EXPECT_EQ(office.source.packageId, suite);
    // Sorted by id, which is why calc names the record although writer was written first. The
    // hidden helper has the same owner and is still missing.
    EXPECT_EQ(office.source.identifiers, (QStringList{"calc", "writer"}));
    // The version is the second field of the package id, and the name office-suite checked below
    // is the first.
    EXPECT_EQ(office.version, "7.4-1");
    EXPECT_EQ(office.url, sysApps + "/calc.desktop");
    EXPECT_TRUE(office.rawNames.contains("Writer") && office.rawNames.contains("office-suite"));
    EXPECT_GT(office.source.packageBytes, 0);

    AppInventory::Report answered;
    EXPECT_FALSE(AppInventory::packageApps(o, &answered).isEmpty());
    EXPECT_TRUE(answered.packageManagerAnswered);

    // Without a package manager the packages are not listed, and the listing says why.
    packages.available = false;
    AppInventory::Report report;
    // The other sources still give their records, so the list alone would not tell that packages
    // are missing. The report has to be read for that.
    EXPECT_TRUE(AppInventory::installedApps(o, &report).size() > 0);
    EXPECT_FALSE(report.packageManagerAnswered);
    EXPECT_TRUE(AppInventory::packageApps(o).isEmpty());
}

// A launcher entry of the user whose program lies in the home is an installed program; hostile entries are
// passed over, and a link is followed only while it stays in the home.
TEST_F(AppInventoryTest, ProgramsInstalledIntoTheHome)
{
    const QString tool = program(home.path("Programs/Tool/tool"));
    const QString paint = program(home.path("My Apps/Paint/bin/paint"));
    const QString cli = program(home.path(".local/bin/cli"));
    const QString inner = program(home.path("Programs/Inner/inner"));
    QDir().mkpath(home.path(".local/bin"));
    // The link and its target both lie in the home. The inner entry is reached through it, and the
    // record points to the target's folder, not to the link.
    ASSERT_EQ(
        ::symlink(QFile::encodeName(inner).constData(), QFile::encodeName(home.path(".local/bin/inner")).constData()),
        0);
    ASSERT_EQ(::symlink("/bin/true", QFile::encodeName(home.path(".local/bin/sneaky")).constData()), 0);
    const QString apps = ".local/share/applications/";
    // The first four should be found. Of the rest, sneaky reaches /bin/true through a link that
    // leaves the home, system names it directly, codes holds field codes but no program, quote
    // never closes its quotation mark, huge is longer than one MiB, the name of badname is not
    // valid UTF-8, and exported carries the X-Flatpak key.
    const struct {
        const char* file;
        QByteArray body;
    } entries[] = {
        {"tool.desktop", "Name=Tool\nExec=" + QFile::encodeName(tool) + " --new %U\n"},
        {"paint.desktop", "Name=Paint \"Pro\"\nExec=\"" + QFile::encodeName(paint) + "\" %f\n"},
        {"cli.desktop", "Name=Cli\nExec=cli\n"},
        {"inner.desktop", "Name=Inner\nExec=inner\n"},
        {"sneaky.desktop", "Name=Sneaky\nExec=sneaky\n"},
        {"system.desktop", "Name=System\nExec=/bin/true\n"},
        {"codes.desktop", "Name=Codes\nExec=%F %u\n"},
        {"quote.desktop", "Name=Quote\nExec=\"" + QFile::encodeName(tool) + "\n"},
        {"huge.desktop", "Name=Huge\nExec=" + QFile::encodeName(tool) + " " + QByteArray(1024 * 1024, 'a') + "\n"},
        {"badname.desktop", "Name=\xc3\x28\xff\nExec=" + QFile::encodeName(tool) + "\n"},
        {"exported.desktop", "Name=Boxed\nExec=" + QFile::encodeName(tool) + "\nX-Flatpak=org.example.Boxed\n"},
        {"Tarnwick.desktop", "Name=Tarnwick\nExec=" + QFile::encodeName(tool) + "\n"},
    };
    for (const auto& e : entries)
        test::writeFixtureFile(home.path(apps + e.file), "[Desktop Entry]\nType=Application\n" + e.body);
    AppInventory::Options o = options();
    // The home's folder comes first, so the bare names cli, inner and sneaky are looked up there
    // before the system's folders.
    o.linuxSources.searchPath = {home.path(".local/bin"), "/usr/bin", "/bin"};
    QMap<QString, QString> found;
    QElapsedTimer clock;
    clock.start();
    for (const AppRecord& r : AppInventory::homePrograms(o))
        found.insert(r.bundleID, r.displayName + " @ " + r.displayPath);
    // A generous limit that fails if the oversized entry makes the listing slow.
    EXPECT_LT(clock.elapsed(), 10000);
    // For paint the folder above bin is the item, as bin belongs to the program. The cli program
    // is listed as a single file, since other programs share .local/bin.
    EXPECT_EQ(found, (QMap<QString, QString>{{"tool", "Tool @ ~/Programs/Tool"},
                                             {"paint", "Paint \"Pro\" @ ~/My Apps/Paint"},
                                             {"cli", "Cli @ ~/.local/bin/cli"},
                                             {"inner", "Inner @ ~/Programs/Inner"}}));
}

// A program's folder is its item only where moving it takes nothing else: never the home, a folder that
// programs or the user's files share, a folder cleaning never reaches into, or one holding such a folder.
TEST_F(AppInventoryTest, TheProgramsOwnFolderIsItsItemOnlyWhereItHoldsNothingElse)
{
    // Moves music and downloads away from their usual names, so the cases with Studio and Inbox
    // depend on this file being read. It says nothing of documents, and Documents is still
    // protected below.
    home.writeFile(".config/user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Studio/Music\"\nXDG_DOWNLOAD_DIR=\"$HOME/Inbox\"\n");
    home.makeDir("Studio/Music");
    home.makeDir("Inbox");
    // Where the program file alone is expected, the name repeats that of a folder on its path,
    // apart from the program directly in the home. The folder would thus pass as the app's own by
    // its name, and it is the place or the content of the folder that refuses it.
    const struct {
        const char* program;  // below the home
        const char* name;     // the app's name
        const char* item;     // below the home
    } cases[] = {
        {"Programs/Tool/tool", "Tool", "Programs/Tool"},             // its own folder
        {"Programs/Paint/bin/paint", "Paint", "Programs/Paint"},     // <folder>/bin/<program>
        {"Inbox/Viewer/viewer", "Viewer", "Inbox/Viewer"},           // inside the downloads folder: its own
        {"tool", "Tool", "tool"},                                    // in the home itself
        {"Documents/tools/run", "tools", "Documents/tools/run"},     // inside the documents
        {"Documents/run", "Documents", "Documents/run"},             // the documents folder itself
        {".ssh/run", ".ssh", ".ssh/run"},                            // a folder of keys
        {".gnupg/sub/run", "sub", ".gnupg/sub/run"},                 // inside one
        {".local/bin/cli", "bin", ".local/bin/cli"},                 // a folder programs share
        {".local/bin/run", ".local", ".local/bin/run"},              // and what holds it
        {"bin/run", "bin", "bin/run"},                               // ~/bin
        {"Applications/run", "Applications", "Applications/run"},    // ~/Applications
        {".config/run", ".config", ".config/run"},                   // an XDG base folder
        {"Inbox/run", "Inbox", "Inbox/run"},                         // an XDG user folder
        {"Studio/studio", "Studio", "Studio/studio"},                // holds an XDG user folder
        {"Studio/bin/studio", "Studio", "Studio/bin/studio"},        // the same one level down
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // The files of earlier cases stay in the same home, so a later case may find its folder
        // already in use: Inbox holds Viewer by the time Inbox/run is tried.
        const QString path = program(home.path(c.program));
        EXPECT_EQ(AppInventory::installedItem(path, home.home(), {c.name}).toStdString(), home.path(c.item).toStdString());
    }
}

TEST_F(AppInventoryTest, IsInstalledByFlatpakIdOrLauncherId)
{
    const QString tool = program(home.path("Programs/Tool/tool"));
    test::writeFixtureFile(home.path(".local/share/applications/org.example.Tool.desktop"),
                           "[Desktop Entry]\nType=Application\nName=Tool\nExec=" + QFile::encodeName(tool) + "\n");
    // The launcher entry exists, but the program it names does not. The check for gone below
    // expects that an entry alone does not count as an installed app.
    test::writeFixtureFile(home.path(".local/share/applications/gone.desktop"),
                           "[Desktop Entry]\nType=Application\nName=Gone\nExec=/opt/gone/gone\n");
    FakeFlatpakInstallations flatpaks;
    flatpaks.list = {FlatpakApp{.id = "org.example.Boxed"}};
    AppInventory::Options o = options();
    // The system folder points to a place that does not exist, so launchers of the machine running
    // the test cannot answer for the ids asked about here.
    o.linuxSources = {.enabled = true, .flatpaks = &flatpaks, .systemApplicationFolders = {home.root() + "/none"}};
    EXPECT_TRUE(AppInventory::isInstalled("org.example.Boxed", o));
    EXPECT_TRUE(AppInventory::isInstalled("org.example.Tool", o));
    EXPECT_TRUE(AppInventory::isInstalled("org.example.Tool.desktop", o));
    EXPECT_FALSE(AppInventory::isInstalled("gone", o));
    EXPECT_FALSE(AppInventory::isInstalled("org.example.Missing", o));
}

// What the home screen counts as apps: every kind of app by its own files, each file once (a hard link shared
// by two apps, the link an AppImage is reached by), a package by what its files take.
TEST_F(AppInventoryTest, AllocatedBytesOfEveryKind)
{
    const QString bundle = home.path("Applications/Tool.app");
    test::writeFixtureFile(bundle + "/Contents/MacOS/tool", QByteArray(20000, 't'));
    const QString shared = bundle + "/Contents/Resources/shared";
    test::writeFixtureFile(shared, QByteArray(12000, 's'));
    const QString appImage = home.path("AppImages/Notes.AppImage");
    test::writeFixtureFile(appImage, QByteArray(30000, 'n'));
    const QString link = home.path(".local/bin/notes");
    QDir().mkpath(QFileInfo(link).path());
    ASSERT_EQ(::symlink(QFile::encodeName(appImage).constData(), QFile::encodeName(link).constData()), 0);
    const QString program = home.path("Programs/Ledger");
    test::writeFixtureFile(program + "/ledger", QByteArray(40000, 'l'));
    // A hard link gives the same file a second name inside the other app, so its blocks are
    // reached from both folders but exist once on disk.
    ASSERT_EQ(::link(QFile::encodeName(shared).constData(), QFile::encodeName(program + "/shared").constData()), 0);

    using AppInventory::AppKind;
    // Fills in just the fields that matter here, without a bundle or launcher entry behind the
    // record. The extra paths carry the link of the AppImage, and the package size is given
    // instead of measured.
    const auto app = [](AppKind kind, const QString& url, QStringList extra = {}, qint64 package = 0) {
        AppRecord record;
        record.url = url;
        record.source.kind = kind;
        record.source.extraPaths = extra;
        record.source.packageBytes = package;
        return record;
    };
    const QList<AppRecord> records{app(AppKind::bundle, bundle), app(AppKind::appImage, appImage, {link}),
                                   app(AppKind::homeProgram, program),
                                   app(AppKind::package, "/usr/share/applications/sketch.desktop", {}, 5000)};
    const auto allocated = [](const QString& path) { return SizeAccountant::measure(path).allocatedBytes; };
    // lstat describes the link itself, where stat would describe the image it leads to and count
    // that a second time. The block count is in units of 512 bytes whatever the file system uses.
    struct stat linkStat {};
    ASSERT_EQ(::lstat(QFile::encodeName(link).constData(), &linkStat), 0);
    // The shared file is part of both measured folders, so it is subtracted once. The package adds
    // its 5000 as given, and its desktop file need not exist.
    const qint64 expected = allocated(bundle) + allocated(appImage) + qint64(linkStat.st_blocks) * 512 +
                            allocated(program) - allocated(shared) + 5000;
    EXPECT_EQ(AppInventory::allocatedBytes(records), expected);
    // The contents are 20000, 12000, 30000 and 40000 bytes, which with the package's 5000 makes
    // 107000. The bound keeps the comparison above from passing on two sums that are both near
    // zero.
    EXPECT_GT(expected, 100000);
    EXPECT_EQ(AppInventory::allocatedBytes({}), 0);
}
