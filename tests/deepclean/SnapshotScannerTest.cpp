/*
 * Checks how a snapshot listing is obtained and read, from raw tool output to the text shown for a
 * problem. Text in tmutil's form goes straight into parse, and JSON replies go into
 * parseSnapperListing. The SnapshotScannerRun tests instead write small shell scripts to a
 * temporary directory and pass their paths, so arguments, exit status, timeout and output size
 * come from real processes. The results meet in a Listing: dated snapshots, an optional error and
 * a list of problems that errorText words through a language table.
 */
#include "QtPrinters.h"
#include "deepclean/SnapshotScanner.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::SnapshotScanner;
using namespace std::chrono_literals;

namespace {

// Both names are valid, and the digits after the date are the time: 030405 is 03:04:05.
const QString older = QStringLiteral("com.apple.TimeMachine.2024-01-02-030405.local");
const QString newer = QStringLiteral("com.apple.TimeMachine.2024-05-01-235959.local");

QDateTime at(int y, int mo, int d, int h, int mi, int s)
{
    // Without a zone argument QDateTime means local time. The names carry no zone either, so the
    // expected dates hold wherever the test runs.
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s));
}

TEST(SnapshotScannerParse, KeepsWholeValidNamesOldestFirst)
{
    struct Case {
        const char* name;
        QString text;
        QStringList expected;
    };
    // The first row gives the newer name first and expects it last, so input order does not decide
    // the result. A bad line drops out alone: after month 13 the valid name still counts. A name
    // must fill its line apart from spaces and tabs, so a line ending in a carriage return yields
    // nothing, as do Arabic-Indic digits in the year.
    const std::vector<Case> cases{
        {"header and two names", QStringLiteral("Snapshots for disk /:\n%1\n%2\n").arg(newer, older), {older, newer}},
        {"padded names", QStringLiteral("  \t%1 \t\n\n").arg(older), {older}},
        {"month 13", QStringLiteral("com.apple.TimeMachine.2024-13-01-000000.local\n%1").arg(older), {older}},
        {"hour 25", QStringLiteral("com.apple.TimeMachine.2024-01-01-250000.local"), {}},
        {"non-ASCII digits", QStringLiteral("com.apple.TimeMachine.\u0662\u0660\u0662\u0664-01-02-030405.local"), {}},
        {"text around a name", QStringLiteral("x %1\n%1 y").arg(older), {}},
        {"carriage return is not a blank", older + QStringLiteral("\r\n"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList names;
        for (const LocalSnapshot& snapshot : parse(c.text))
            names << snapshot.name;
        EXPECT_EQ(names, c.expected);
    }
    // There is no line feed after the second name, so the last line counts without one.
    const auto two = parse(older + u'\n' + newer);
    ASSERT_EQ(two.size(), 2);
    EXPECT_EQ(two[0].date, at(2024, 1, 2, 3, 4, 5));
    EXPECT_EQ(two[1].date, at(2024, 5, 1, 23, 59, 59));
}

// Needs a language whose JSON is built into the test program's resources, because the result of
// load is dereferenced at once.
LanguageStore::Table table(const char* language)
{
    return *LanguageStore::Table::load(QStringLiteral(":/i18n/%1.json").arg(QLatin1String(language)),
                                       QString::fromLatin1(language));
}

// Google Test makes a new fixture for each test, so the counter restarts at 0 and the scripts
// vanish with the directory.
class SnapshotScannerRun : public ::testing::Test {
protected:
    QString tool(const QByteArray& body)
    {
        // The counter gives each script its own path, so one test can hold several at once.
        const QString path = dir.path() + QStringLiteral("/tmutil%1").arg(++count);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The script exits with 3 unless its first two arguments are "listlocalsnapshots" and "/",
        // so a wrong command line turns up as missing names or an unexpected status.
        file.write("#!/bin/sh\n[ \"$1 $2\" = \"listlocalsnapshots /\" ] || exit 3\n" + body + "\n");
        // Closing flushes the buffered script and gives up the write descriptor; Linux refuses to
        // execute a file that is still open for writing.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    QStringList names(const Listing& listing)
    {
        QStringList result;
        for (const auto& s : listing.snapshots)
            result << s.name;
        return result;
    }
    QTemporaryDir dir;
    int count = 0;
};

TEST_F(SnapshotScannerRun, ExitStatusAndOutputTable)
{
    const QByteArray o = older.toLatin1();
    const QByteArray n = newer.toLatin1();
    struct Case {
        const char* name;
        QByteArray script;
        QStringList expected;
        std::optional<QString> error;
    };
    // A non-zero status is an error only if no name was read: with status 1, one printed name is
    // enough to leave the error unset. The shell's printf turns \377 into the byte 0xFF, and that
    // one byte voids the whole output, even the valid name before it. What remains then follows
    // the rule for empty output: no error for status 0, an error for status 2.
    const std::vector<Case> cases{
        {"header and two names",
         "echo 'Snapshots for disk /:'; echo " + n + "; echo " + o,
         {older, newer},
         std::nullopt},
        {"empty, status 0", "exit 0", {}, std::nullopt},
        {"empty, status 1", "exit 1", {}, QStringLiteral("tmutil exited with status 1")},
        {"names, status 1", "echo " + o + "; exit 1", {older}, std::nullopt},
        {"invalid UTF-8 counts as no text", "printf '" + o + "\\n\\377\\n'", {}, std::nullopt},
        {"invalid UTF-8, status 2",
         "printf '" + o + "\\n\\377\\n'; exit 2",
         {},
         QStringLiteral("tmutil exited with status 2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Listing listing = listLocalSnapshots(5s, tool(c.script));
        EXPECT_EQ(names(listing), c.expected);
        EXPECT_EQ(listing.error, c.error);
    }
}

TEST_F(SnapshotScannerRun, ATimedOutToolIsKilledAndWhatItPrintedCounts)
{
    const auto started = std::chrono::steady_clock::now();
    // With exec, sleep takes over the shell's process, so killing the tool ends the sleep too.
    // Otherwise a child could live on and hold the output pipe open.
    Listing listing = listLocalSnapshots(300ms, tool("echo " + older.toLatin1() + "; exec sleep 30"));
    // Far above the 300 ms timeout to allow for a slow machine, yet far below the 30 s sleep, so
    // waiting for the tool to finish would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(names(listing), QStringList{older});
    EXPECT_EQ(listing.error, std::nullopt);

    listing = listLocalSnapshots(300ms, tool("exec sleep 30"));
    EXPECT_TRUE(listing.snapshots.isEmpty());
    // Nothing was printed this time, so the kill does become an error. 9 is the number of SIGKILL,
    // reported in the place of an exit status.
    EXPECT_EQ(listing.error, QStringLiteral("tmutil exited with status 9"));
}

TEST_F(SnapshotScannerRun, AFloodIsCutAtALineAndAMissingToolIsNamed)
{
    // About 4 MiB of names, four times the cap.
    const Listing flood = listLocalSnapshots(
        20s, tool("i=0; while [ $i -lt 90000 ]; do echo " + older.toLatin1() + "; i=$((i+1)); done"));
    // A name is 45 characters, 46 with its line feed, so 90000 lines make 4,140,000 bytes. One
    // name is repeated throughout, so a large count also shows that duplicates are kept.
    EXPECT_GT(flood.snapshots.size(), 1000);
    EXPECT_LE(flood.snapshots.size() * (older.size() + 1), maxOutputBytes);
    // A cut in the middle of a line must not surface as a shortened name.
    for (const auto& s : flood.snapshots)
        ASSERT_EQ(s.name, older);

    // A missing tool is said in the UI language.
    const QString missing = dir.path() + QStringLiteral("/no-tmutil");
    const Listing absent = listLocalSnapshots(5s, missing);
    EXPECT_TRUE(absent.snapshots.isEmpty());
    EXPECT_EQ(absent.error, std::nullopt);
    // The inner parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces. The problem holds a kind and the path, not a sentence, which lets
    // errorText word it in either language below.
    EXPECT_EQ(absent.problems, QList<Problem>{(Problem{Problem::Kind::toolMissing, missing, {}})});
    EXPECT_EQ(errorText(absent, table("en")), missing + QStringLiteral(": No such file or directory"));
    EXPECT_EQ(errorText(absent, table("zh-Hans")), missing + QStringLiteral("：没有那个文件或目录"));
}

QJsonObject reply(const QByteArray& json)
{
    // Malformed JSON gives a null document and so an empty object: a typo in a test's JSON shows
    // up as an empty listing.
    return QJsonDocument::fromJson(json).object();
}

TEST(SnapshotScannerSnapper, TheHelpersListingOldestFirstWithWhatCouldNotBeListed)
{
    // The raw string needs its json delimiter because the failure text contains a parenthesis
    // followed by a quote, which would end a plain one. Of the five entries, 7 and 3 stay. Number
    // 0, which snapper uses for the running system, goes despite its valid date; "soon" is no
    // date, and the last name is not snapper's.
    const Listing listing = parseSnapperListing(reply(R"json({
        "configs": ["root", "home"],
        "snapshots": {"snapper:root:7": "2026-03-02T09:30:00Z", "snapper:root:3": "2026-03-01T08:00:00Z",
                      "snapper:root:0": "2026-03-01T08:00:00Z", "snapper:root:9": "soon",
                      "com.apple.TimeMachine.2024-01-02-030405.local": "2024-01-02T03:04:05Z"},
        "descriptions": {"snapper:root:7": "timeline", "snapper:root:3": "vor dem Update"},
        "failures": {"home": "IO error (open failed path:/home errno:13)"}})json"));
    ASSERT_EQ(listing.snapshots.size(), 2);
    // The trailing Z marks UTC, so 08:00 is built as UTC and then converted to local time.
    EXPECT_EQ(listing.snapshots[0],
              (LocalSnapshot{"snapper:root:3", QDateTime(QDate(2026, 3, 1), QTime(8, 0), Qt::UTC).toLocalTime(),
                             "vor dem Update"}));
    EXPECT_EQ(listing.snapshots[1].name, QStringLiteral("snapper:root:7"));
    // The failure of home stands beside the snapshots of root and does not discard them.
    EXPECT_EQ(listing.problems, QList<Problem>{(Problem{Problem::Kind::configuration, "home",
                                                        "IO error (open failed path:/home errno:13)"})});
    EXPECT_EQ(errorText(listing, table("zh-Hans")),
              QStringLiteral("无法列出 home 的快照：IO error (open failed path:/home errno:13)"));

    // A refusal of the whole request concerns no single configuration, so its kind is listing and
    // its text gives just the reason.
    const Listing refused = parseSnapperListing(
        reply(R"({"configs": [], "snapshots": {}, "descriptions": {}, "failures": {"": "not authorized"}})"));
    EXPECT_EQ(refused.problems, QList<Problem>{(Problem{Problem::Kind::listing, {}, "not authorized"})});
    EXPECT_EQ(errorText(refused, table("en")), QStringLiteral("The snapshots could not be listed: not authorized"));
}

// Snapper takes any text as a description; shown, a line break, a terminal escape or a right-to-left override
// would pass for something else, so they are written as escapes.
TEST(SnapshotScannerSnapper, DescriptionsShowTheirControlsEscaped)
{
    const struct {
        QString description;
        QString shown;
    } cases[] = {
        {"vor dem Update", "vor dem Update"},
        {QStringLiteral("快照 · 升级前"), QStringLiteral("快照 · 升级前")},
        {QStringLiteral("invoice\u202Efdp.exe"), QStringLiteral("invoice\\u202Efdp.exe")},
        {QStringLiteral("a\u2066b\u2069c\u200Fd\u061Ce"), QStringLiteral("a\\u2066b\\u2069c\\u200Fd\\u061Ce")},
        {QStringLiteral("two\nlines\tand\rreturn"), QStringLiteral("two\\nlines\\tand\\rreturn")},
        {QStringLiteral("\x1b[2Jcleared\x7f\u0085"), QStringLiteral("\\x1B[2Jcleared\\x7F\\x85")},
        {QStringLiteral("para\u2029graph"), QStringLiteral("para\\u2029graph")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapedDescription(c.description), c.shown) << c.description.toStdString();

    const Listing listing = parseSnapperListing(reply(R"json({"configs": ["root"],
        "snapshots": {"snapper:root:4": "2026-03-01T08:00:00Z"},
        "descriptions": {"snapper:root:4": "report\u202Etxt.exe\u001b[31m"}, "failures": {}})json"));
    ASSERT_EQ(listing.snapshots.size(), 1);
    EXPECT_EQ(listing.snapshots[0].description, QStringLiteral("report\\u202Etxt.exe\\x1B[31m"));
}

// Which source lists: tmutil where it exists, else snapper through the helper, else the tool is missing; the
// helper is not asked when snapper has no configuration or the helper is off.
TEST_F(SnapshotScannerRun, TheSystemsOwnSourceIsAsked)
{
    const QString tmutil = tool("echo " + older.toLatin1());
    // Compares the complete argument list, so an extra option also gives status 3. The JSON is
    // passed to printf as data for %s and must not contain a single quote, which would end the
    // shell string.
    const auto snapper = [&](const QByteArray& configs) {
        const QString path = dir.path() + QStringLiteral("/snapper%1").arg(++count);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n[ \"$*\" = \"--no-dbus --jsonout list-configs\" ] || exit 3\nprintf '%s' '" + configs +
                   "'\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    };
    const QString none = dir.path() + QStringLiteral("/absent");
    const QString noConfigs = snapper(R"({"configs": []})");
    const QString root = snapper(R"({"configs": [{"config": "root", "subvolume": "/"}]})");
    const QByteArray helperReply =
        R"({"configs": ["root"], "snapshots": {"snapper:root:3": "2026-03-01T08:00:00Z"}, "descriptions": {}, "failures": {}})";
    using Kind = Problem::Kind;
    // In the first row both tools exist, which shows that tmutil wins and the helper stays
    // unasked. A helper that fails was still asked, and its error becomes a listing problem.
    const struct {
        const char* name;
        QString tmutil, snapper;
        bool helperOn;
        std::optional<QString> helperError;
        QStringList snapshots;
        std::optional<Kind> problem;
        bool helperAsked;
    } cases[] = {
        {"tmutil", tmutil, root, true, {}, {older}, {}, false},
        {"no tool at all", none, none, true, {}, {}, Kind::toolMissing, false},
        {"snapper without configurations", none, noConfigs, true, {}, {}, Kind::noConfiguration, false},
        {"the helper is off", none, root, false, {}, {}, Kind::helperRequired, false},
        {"the helper fails", none, root, true, QStringLiteral("no reply from helper"), {}, Kind::listing, true},
        {"the helper lists", none, root, true, {}, {QStringLiteral("snapper:root:3")}, {}, true},
    };
    for (const auto& c : cases) {
        bool asked = false;
        Sources sources;
        sources.tmutil = c.tmutil;
        sources.snapper = c.snapper;
        sources.helperEnabled = [&] { return c.helperOn; };
        // The return type must be spelled out: the two return statements have different types, so
        // it could not be deduced.
        sources.helperListing = [&]() -> std::expected<QJsonObject, QString> {
            asked = true;
            if (c.helperError)
                return std::unexpected(*c.helperError);
            return reply(helperReply);
        };
        const Listing listing = listOnThisSystem(5s, sources);
        EXPECT_EQ(names(listing), c.snapshots) << c.name;
        // Compares the kind of the first problem; an empty list becomes nullopt to match the rows
        // that expect none.
        EXPECT_EQ(listing.problems.isEmpty() ? std::nullopt : std::optional(listing.problems[0].kind), c.problem)
            << c.name;
        EXPECT_EQ(asked, c.helperAsked) << c.name;
        // Equal texts would mean that the wording does not come from the language table.
        if (c.problem)
            EXPECT_NE(errorText(listing, table("zh-Hans")), errorText(listing, table("en"))) << c.name;
    }
}

}  // namespace
