/*
 * Checks how application bundles are read from disk: first the plain rules for choosing a
 * localization and parsing strings text, then AppBundle::open on bundle folders built in a
 * temporary directory. A fixture test writes a bundle with FixtureApp, or raw bytes in place of
 * one of its files, then opens it and queries the result. Damage inside a property list must show
 * up as absent values, while open itself fails only when the bundle path is a link or a plain
 * file. Loops that reuse Editor.app remove the former tree before they build the next. One check
 * runs in a child process without root's rights, because root can read files whatever their mode.
 */
#include "apps/AppBundle.h"
#include "support/FixtureApp.h"
#include "support/PlistFixtures.h"
#include "support/RunAsUnprivileged.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace tarnwick;
using test::FixtureApp;
using test::FixtureLocalization;
using test::PlistFormat;
using test::StringsFormat;

namespace {

// Puts all opening texts before all closing ones, so a depth of 2 with "<array>" gives
// <array><array></array></array> inside the plist element. Nothing checks that the two texts
// match; the caller must pass a fitting pair. For dicts the opening text has to carry a key as
// well, so that the next dict becomes that key's value.
QByteArray nestedXml(const char* open, const char* close, int depth)
{
    QByteArray body = QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\">");
    body += QByteArray(open).repeated(depth) + QByteArray(close).repeated(depth) + "</plist>";
    return body;
}

// Google Test builds a new fixture object for each test, so bundles left by one test cannot be
// seen by another, and the folder goes away with the object.
class AppBundleTest : public ::testing::Test {
protected:
    QTemporaryDir temp;
    // Only joins the path and creates nothing. The name may itself contain folders, as in
    // app("Real.app/Contents").
    QString app(const QString& name = QStringLiteral("Editor.app")) const { return temp.path() + u'/' + name; }
};

// The chosen localization comes back spelled as it stands in the list: asking for "zh-cn" returns
// "zh_CN". "zh-TW" names no script, yet it must pick "zh-Hant" over "zh-Hans", so the script has
// to be worked out from the region before the language alone is tried.
TEST(AppBundleRules, PreferredLocalization)
{
    struct Case {
        QStringList localizations;
        const char* language;
        const char* developmentRegion;
        const char* expected;
    };
    // Rows for the later rules make the earlier ones miss. For "ko" with region "it" and the list
    // "de", "ja" there is no exact match, no shared language, no development region and no "en",
    // which leaves the first entry, "de". An empty list gives an empty string.
    const QList<Case> cases = {
        {{"en", "zh-Hans"}, "zh-Hans", "en", "zh-Hans"},
        {{"en", "zh_CN"}, "zh-cn", "en", "zh_CN"},                 // exact after "_" and case folding
        {{"en", "zh-Hant", "zh-Hans"}, "zh-TW", "en", "zh-Hant"},  // language and script
        {{"en", "zh-Hans"}, "zh-Hant", "en", "zh-Hans"},           // then the language alone
        {{"de", "en", "pt-PT"}, "pt-BR", "en", "pt-PT"},
        {{"de", "fr", "ja"}, "ko", "fr", "fr"},  // then the development region
        {{"de", "en", "ja"}, "ko", "", "en"},    // then "en"
        {{"de", "ja"}, "ko", "it", "de"},        // then the first
        {{}, "en", "en", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppBundleRules::preferredLocalization(c.localizations, QString::fromUtf8(c.language),
                                                        QString::fromUtf8(c.developmentRegion)),
                  QString::fromUtf8(c.expected))
            << c.localizations.join(u',').toStdString() << " for " << c.language;
}

// The parser takes a file as a whole or not at all. In "a" = "b"; followed by an open comment the
// first pair is complete, yet the result is nullopt and not a map with one pair. Empty input is
// different: it is valid and gives an empty map.
TEST(AppBundleRules, OldStyleStrings)
{
    struct Case {
        QByteArray bytes;
        std::optional<QVariantMap> expected;
    };
    // Returns an optional so that a row compares directly with the parser's result. map({}) is
    // therefore a present but empty map, which is not equal to nullopt.
    auto map = [](std::initializer_list<std::pair<QString, QVariant>> items) {
        QVariantMap m;
        for (const auto& [k, v] : items)
            m.insert(k, v);
        return std::optional<QVariantMap>(m);
    };
    QByteArray utf16be("\xFE\xFF", 2);
    // Each UTF-16 unit becomes two bytes, high byte first, to match the FE FF mark: 账 is U+8D26
    // and is written as 8D 26.
    for (QChar c : QStringLiteral("\"CFBundleName\" = \"账本\";"))
        utf16be += char(c.unicode() >> 8), utf16be += char(c.unicode() & 0xff);
    // Octal \101 is 65, the letter A, and \U8d26 is 账. A string standing alone is its own value,
    // and the later of two equal keys wins. The byte order mark is a separate literal because a
    // hex escape swallows all hex digits that follow, and "CFB" would be read as part of it. Rows
    // with zero bytes pass their length, since QByteArray would otherwise stop at the first zero.
    const QList<Case> cases = {
        {"/* c */ \"CFBundleName\" = \"Ledger\"; // tail\n\"CFBundleDisplayName\"=\"Led \\\"g\\\" \\n\\U8d26\";",
         map({{"CFBundleName", "Ledger"}, {"CFBundleDisplayName", QString::fromUtf8("Led \"g\" \n账")}})},
        {"\xEF\xBB\xBF"
         "CFBundleName = Bare.Token_1; \"alone\";",
         map({{"CFBundleName", "Bare.Token_1"}, {"alone", "alone"}})},
        {"{ \"a\" = \"\\101\\t\"; }", map({{"a", "A\t"}})},
        {"\"a\" = \"1\"; \"a\" = \"2\";", map({{"a", "2"}})},
        {"", map({})},
        {test::stringsBytes({{"CFBundleName", QString::fromUtf8("账本")}}, true),
         map({{"CFBundleName", QString::fromUtf8("账本")}})},
        {utf16be, map({{"CFBundleName", QString::fromUtf8("账本")}})},
        // Refused: unterminated quote, comment or braces; missing ";"; odd-length UTF-16; a NUL;
        // invalid UTF-8; a bad escape.
        {"\"CFBundleName\" = \"Ledger;", std::nullopt},
        {"\"a\" = \"b\"; /* open", std::nullopt},
        {"{ \"a\" = \"b\";", std::nullopt},
        {"\"a\" = \"b\"", std::nullopt},
        {QByteArray("\xFF\xFE\x41\x00\x42", 5), std::nullopt},
        {QByteArray("\"a\" = \"b\0c\";", 12), std::nullopt},
        {"\"a\" = \"\xC3\x28\";", std::nullopt},
        {"\"a\" = \"\\UZZZZ\";", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppBundleRules::parseStrings(c.bytes), c.expected) << c.bytes.left(40).toStdString();
}

// Crosses both Info.plist formats with three encodings of the strings files, so a reader that
// handles only one form fails on a value that names the form.
TEST_F(AppBundleTest, ReadsInfoLocalizationsAndStringsInEveryForm)
{
    for (const PlistFormat format : {PlistFormat::xml, PlistFormat::binary}) {
        // Each format gets a bundle of its own, so the second round cannot pass on files written
        // by the first.
        const QString path = app(format == PlistFormat::xml ? "Xml.app" : "Binary.app");
        FixtureApp fixture;
        fixture.info = {{"CFBundleIdentifier", "com.example.ledger"},
                        {"CFBundleName", "Ledger"},
                        {"CFBundleShortVersionString", "1.2"},
                        {"LSUIElement", true}};
        fixture.format = format;
        fixture.executable = QStringLiteral("Ledger");
        // Given out of order on purpose: the list read back is expected sorted, and without
        // "Base", which is a folder of shared resources and not a language.
        fixture.localizations = {
            {"zh-Hans", {{"CFBundleDisplayName", QString::fromUtf8("账本")}}, StringsFormat::utf16},
            {"en", {{"CFBundleDisplayName", "Ledger"}}, StringsFormat::utf8},
            {"ja", {{"CFBundleDisplayName", QString::fromUtf8("帳簿")}}, StringsFormat::binaryPlist},
            {"Base", {}, StringsFormat::utf8},
        };
        fixture.create(path);
        test::writeFixtureFile(path + "/Contents/Resources/notes.txt", "x");
        // Has the right ending but is no folder, so "fr" must be missing from the localizations
        // and have no strings.
        test::writeFixtureFile(path + "/Contents/Resources/fr.lproj", "a file, not a folder");

        const auto bundle = AppBundle::open(path);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->identifier(), QStringLiteral("com.example.ledger"));
        EXPECT_EQ(bundle->text("CFBundleShortVersionString"), QStringLiteral("1.2"));
        // text() gives strings only. The key is present with the value true, but it is not turned
        // into the text "true".
        EXPECT_EQ(bundle->text("LSUIElement"), std::nullopt);
        EXPECT_EQ(bundle->localizations(), QStringList({"en", "ja", "zh-Hans"}));
        EXPECT_EQ(bundle->infoPlistStrings("zh-Hans")->value("CFBundleDisplayName"), QString::fromUtf8("账本"));
        EXPECT_EQ(bundle->infoPlistStrings("en")->value("CFBundleDisplayName"), QStringLiteral("Ledger"));
        EXPECT_EQ(bundle->infoPlistStrings("ja")->value("CFBundleDisplayName"), QString::fromUtf8("帳簿"));
        EXPECT_EQ(bundle->infoPlistStrings("fr"), std::nullopt);
        // The argument is a localization's name and not a path, so one with slashes and ".."
        // yields nothing although zh-Hans.lproj exists.
        EXPECT_EQ(bundle->infoPlistStrings("../zh-Hans.lproj/.."), std::nullopt);
    }
}

// A name from Info.plist later becomes part of a path, so plainName gives it only when it is one
// path component. Blanks are fine; separators, ".", ".." and the empty string are not. Values of
// another type are not converted: 3 does not become "3", and a list holding "Editor" is not
// unpacked.
TEST_F(AppBundleTest, FileNamesFromTheDictionaryMustBePlainNames)
{
    struct Case {
        QVariant value;
        std::optional<QString> expected;
    };
    const QList<Case> cases = {
        {"Editor", "Editor"},
        {"Editor Helper", "Editor Helper"},
        {"../../../bin/sh", std::nullopt},
        {"/usr/bin/true", std::nullopt},
        {"MacOS/Editor", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {"", std::nullopt},
        {qint64(3), std::nullopt},
        {QVariantList{"Editor"}, std::nullopt},
    };
    for (const Case& c : cases) {
        const QString path = app();
        // The same path serves each row, and files left from the former row could otherwise answer
        // for this one.
        QDir(path).removeRecursively();
        FixtureApp fixture;
        fixture.info = {{"CFBundleIdentifier", "com.example.editor"},
                        {"CFBundleExecutable", c.value},
                        {"CFBundleIconFile", c.value}};
        fixture.create(path);
        const auto bundle = AppBundle::open(path);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->plainName("CFBundleExecutable"), c.expected) << c.value.toString().toStdString();
        EXPECT_EQ(bundle->plainName("CFBundleIconFile"), c.expected) << c.value.toString().toStdString();
    }
    // A link named like the executable does not lend its target's access time.
    FixtureApp linked;
    linked.info = {{"CFBundleIdentifier", "com.example.editor"}, {"CFBundleExecutable", "Editor"}};
    QDir(app()).removeRecursively();
    linked.create(app());
    // The fixture was given no executable, so the folder is made by hand and the link takes the
    // place the program would have.
    QDir().mkpath(app() + "/Contents/MacOS");
    ASSERT_EQ(::symlink("/bin/sh", QFile::encodeName(app() + "/Contents/MacOS/Editor").constData()), 0);
    EXPECT_EQ(AppBundle::open(app())->executableAccessTime(), std::nullopt);
}

TEST_F(AppBundleTest, ExecutableAccessTime)
{
    FixtureApp fixture;
    fixture.info = {{"CFBundleIdentifier", "com.example.editor"}};
    fixture.executable = QStringLiteral("Editor");
    fixture.create(app());
    const QString program = app() + "/Contents/MacOS/Editor";
    // utimensat takes the access time first and the modification time second. The two differ, so
    // returning the wrong one would give 1,600,000,000 and fail.
    const timespec times[2] = {{1'700'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(program).constData(), times, 0), 0);
    const auto atime = AppBundle::open(app())->executableAccessTime();
    ASSERT_TRUE(atime);  // temp folders are not on noatime mounts here
    EXPECT_EQ(atime->toSecsSinceEpoch(), 1'700'000'000);
}

// Each hostile Info.plist gives a bundle without an identifier, without a crash or a hang.
TEST_F(AppBundleTest, HostileInfoPlists)
{
    // A sound file to cut from. The trailer of a binary property list is found by counting back
    // from the end, so losing 3 bytes shifts all its fields, while losing half the file removes it
    // altogether.
    const QByteArray valid =
        test::plistBytes(QVariantMap{{"CFBundleIdentifier", "com.example.editor"}}, PlistFormat::binary);
    // The real signature in front sends the bytes to the binary parser. The rest is computed and
    // not random, so a failure can be repeated: i = 1 gives 7919 & 0xff, which is 0xEF.
    QByteArray garbage("bplist00");
    for (int i = 0; i < 4096; ++i)
        garbage += char((i * 7919) & 0xff);
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // In the raw objects, A1 is an array of one and D1 a dict of one, followed by one-byte object
    // numbers. "A1 00" as object 0 thus holds itself; "D1 01 02" has object 1 as key and object 2
    // as value, and object 2 is an array that leads back to object 0. "A1 09" points at object 9
    // where only object 0 exists. The "a" is split from "\x51" because it is a hex digit too.
    const QList<Case> cases = {
        {"truncated binary", valid.left(valid.size() / 2)},
        {"truncated trailer", valid.left(valid.size() - 3)},
        {"garbage binary", garbage},
        {"garbage text", QByteArray(5000, '\x93')},
        {"array holding itself", test::rawBinaryPlist({QByteArray("\xA1\x00", 2)}, 1)},
        {"dict and array in a loop", test::rawBinaryPlist({QByteArray("\xD1\x01\x02", 3),
                                                           QByteArray("\x51"
                                                                      "a",
                                                                      2),
                                                           QByteArray("\xA1\x00", 2)},
                                                          1)},
        {"reference out of range", test::rawBinaryPlist({QByteArray("\xA1\x09", 2)}, 1)},
        {"top object out of range", test::rawBinaryPlist({QByteArray("\x51"
                                                                     "a",
                                                                     2)},
                                                         1, 5)},
        {"deep xml arrays", nestedXml("<array>", "</array>", 100'000)},
        {"deep xml dicts", nestedXml("<dict><key>CFBundleIdentifier</key>", "</dict>", 100'000)},
        {"unterminated xml", "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier</key><string>x"},
        {"root is an array", test::plistBytes(QVariantList{"com.example.editor"}, PlistFormat::xml)},
        // Each reference made the parser move the rest of the text: 17 s for this one.
        {"2 MB of entity references", test::entityHeavyXmlPlist(2 << 20)},
    };
    for (const Case& c : cases) {
        QDir(app()).removeRecursively();
        test::writeFixtureFile(app() + "/Contents/Info.plist", c.bytes);
        QElapsedTimer timer;
        timer.start();
        const auto bundle = AppBundle::open(app());
        // Checked once open has returned, so it reports a slow parse by name; a parse that never
        // ended would stall the test here.
        EXPECT_LT(timer.elapsed(), 5000) << c.name;
        // The folder is still a bundle when its Info.plist is useless: only the values are
        // missing.
        ASSERT_TRUE(bundle) << c.name;
        EXPECT_EQ(bundle->identifier(), std::nullopt) << c.name;
    }
}

// Opening a FIFO for reading can wait forever for a writer, and /dev/zero has no end, so the kind
// and size of the file must be settled before its content is read.
TEST_F(AppBundleTest, InfoPlistThatIsNoSmallRegularFile)
{
    struct Case {
        const char* name;
        // Gets the full path of an Info.plist that does not exist yet but whose parent does. An
        // ASSERT inside ends only this function, not the test, which goes on to open the bundle.
        std::function<void(const QString&)> make;
    };
    const QList<Case> cases = {
        {"fifo", [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0644), 0); }},
        {"link to /dev/zero",
         [](const QString& p) { ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(p).constData()), 0); }},
        {"folder", [](const QString& p) { ASSERT_TRUE(QDir().mkpath(p)); }},
        {"70 MB",
         [](const QString& p) {
             // The file starts with a valid dictionary and is then stretched to 70,000,000 bytes,
             // the added part reading as zeros. Empty info therefore means the file was refused
             // whole and not read up to some limit.
             test::writeFixtureFile(p, test::plistBytes(QVariantMap{{"CFBundleIdentifier", "x"}}, PlistFormat::xml));
             ASSERT_EQ(::truncate(QFile::encodeName(p).constData(), 70'000'000), 0);
         }},
        {"device",
         [](const QString& p) {
             if (::mknod(QFile::encodeName(p).constData(), S_IFCHR | 0644, makedev(1, 5)) != 0) {  // root only
                 // Without the right to create device nodes the row falls back to a link, so it
                 // still tests something for an ordinary user.
                 ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(p).constData()), 0);
             }
         }},
    };
    for (const Case& c : cases) {
        QDir(app()).removeRecursively();
        QDir().mkpath(app() + "/Contents");
        c.make(app() + "/Contents/Info.plist");
        const auto bundle = AppBundle::open(app());
        ASSERT_TRUE(bundle) << c.name;
        EXPECT_TRUE(bundle->info().isEmpty()) << c.name;
    }
    // A "Contents" that is a link is not followed either.
    QDir(app()).removeRecursively();
    // The target holds a readable identifier, so following the link would give "com.example.real"
    // and not nullopt.
    FixtureApp real;
    real.info = {{"CFBundleIdentifier", "com.example.real"}};
    real.create(app("Real.app"));
    QDir().mkpath(app());
    ASSERT_EQ(::symlink(QFile::encodeName(app("Real.app/Contents")).constData(),
                        QFile::encodeName(app() + "/Contents").constData()),
              0);
    EXPECT_EQ(AppBundle::open(app())->identifier(), std::nullopt);
    // Nor is a bundle that is a link, or a file named like one.
    ASSERT_EQ(::symlink("/", QFile::encodeName(app("Root.app")).constData()), 0);
    // Here open itself gives nothing, unlike the cases above, where a real folder with a bad
    // Info.plist still opens.
    EXPECT_FALSE(AppBundle::open(app("Root.app")));
    test::writeFixtureFile(app("File.app"), "x");
    EXPECT_FALSE(AppBundle::open(app("File.app")));
}

// Runs for HostileStringsFiles, which asks for it by this name and passes the bundle's path as the
// first argument. What it finds goes back as one line of text for the caller to compare, such as
// "com.example.editor no strings".
TEST_CHILD(bundleIdentifierAndStrings)
{
    const auto bundle = AppBundle::open(args.at(0));
    if (!bundle)
        return std::string("no bundle");
    return bundle->identifier().value_or("none").toStdString() + " " +
           (bundle->infoPlistStrings("en") ? "strings" : "no strings");
}

// A localization exists through its folder, so "en" stays listed even when its strings file is
// refused.
TEST_F(AppBundleTest, HostileStringsFiles)
{
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Well formed from start to end, so only its size can be the reason for refusing it.
    QByteArray big = "\"CFBundleName\" = \"" + QByteArray(10'000'000, 'a') + "\";";
    const QList<Case> cases = {
        {"unterminated quote", "\"CFBundleName\" = \"Ledger"},
        {"odd-length UTF-16", QByteArray("\xFF\xFE\x22\x00\x61", 5)},
        {"NUL", QByteArray("\"CFBundleName\" = \"Le\0dger\";", 26)},
        {"10 MB", big},
        {"garbage binary plist", QByteArray("bplist00\xFF\xFF\xFF", 11)},
    };
    for (const Case& c : cases) {
        QDir(app()).removeRecursively();
        FixtureApp fixture;
        fixture.info = {{"CFBundleIdentifier", "com.example.editor"}};
        fixture.create(app());
        test::writeFixtureFile(app() + "/Contents/Resources/en.lproj/InfoPlist.strings", c.bytes);
        const auto bundle = AppBundle::open(app());
        ASSERT_TRUE(bundle);
        EXPECT_EQ(bundle->localizations(), QStringList{"en"});
        EXPECT_EQ(bundle->infoPlistStrings("en"), std::nullopt) << c.name;
    }
    // Unreadable for its owner: root would read it anyway.
    if (test::isRoot()) {
        QDir(app()).removeRecursively();
        FixtureApp fixture;
        fixture.info = {{"CFBundleIdentifier", "com.example.editor"}};
        fixture.localizations = {{"en", {{"CFBundleName", "Editor"}}, StringsFormat::utf8}};
        fixture.create(app());
        // QTemporaryDir makes its folder for the owner alone. Unless it and the folders below are
        // opened up, the other user would fail on the way, and the check would pass without ever
        // reaching the strings file.
        ASSERT_EQ(::chmod(QFile::encodeName(temp.path()).constData(), 0755), 0);
        for (const char* p : {"", "/Contents", "/Contents/Resources", "/Contents/Resources/en.lproj"})
            ASSERT_EQ(::chmod(QFile::encodeName(app() + p).constData(), 0755), 0);
        // The one obstacle left in place: only the owner, root, may read this file. Info.plist is
        // opened to all just below, so the identifier in the child's answer proves that it got as
        // far as the bundle.
        ASSERT_EQ(
            ::chmod(QFile::encodeName(app() + "/Contents/Resources/en.lproj/InfoPlist.strings").constData(), 0600), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(app() + "/Contents/Info.plist").constData(), 0644), 0);
        const auto outcome = test::runAsUnprivileged("bundleIdentifierAndStrings", {app()});
        ASSERT_TRUE(outcome.ran);
        EXPECT_EQ(outcome.output, "com.example.editor no strings");
    }
}

}  // namespace
