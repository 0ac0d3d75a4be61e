#include "scan/ScanEngine.h"
#include "scan/ScanPaths.h"
#include "scan/SizeAccountant.h"
#include "support/RunAsUnprivileged.h"
#include "support/TempHome.h"
#include "support/TestMounts.h"
#include "ScanFixtures.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

QStringList matchedPaths(const ScanEngine::ActionResult& result)
{
    QStringList paths;
    for (const auto& match : result.matches)
        paths.append(match.path);
    paths.sort();
    return paths;
}

class ScanPathsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        logs = home.path(QStringLiteral("Library/Logs"));
        writeFixtureFile(logs + QStringLiteral("/system.log"), QByteArray(5000, 'a'));
        writeFixtureFile(logs + QStringLiteral("/SYSTEM.LOG"), QByteArray(1, 'a'));
        writeFixtureFile(logs + QStringLiteral("/.hidden.log"));
        writeFixtureFile(logs + QStringLiteral("/App/one.txt"), QByteArray(20000, 'b'));
        writeFixtureFile(logs + QStringLiteral("/App/deep/two.txt"));
    }

    ScanEngine::ActionResult run(const RuleAction& action, const QMap<QString, RuleFilter>& filters = {},
                                 HomeDirectoryScope scope = HomeDirectoryScope::current())
    {
        ScanEngine engine(rulesWithFilters(filters), scope);
        return engine.evaluate(makeItem(QStringLiteral("logs.item"), {action}), action);
    }

    TempHome home;
    QString logs;
};

TEST_F(ScanPathsTest, LevelsAndTheNestedMatchPass)
{
    struct Case {
        qint64 level;
        bool hidden;
        QStringList expected;
    };
    const QStringList direct = {QStringLiteral("App"), QStringLiteral("SYSTEM.LOG"), QStringLiteral("system.log")};
    const QList<Case> cases = {
        {-1, false, direct},  // everything below, thinned to what lies in no matched folder
        {1, false, direct},
        {0, false, {QString()}},
        {1, true, direct + QStringList{QStringLiteral(".hidden.log")}},
    };
    for (const Case& c : cases) {
        RuleAction action = makeAction(QStringLiteral("a"), {absPath(QStringLiteral("~/Library/Logs"), c.level)});
        if (c.hidden)
            action.cleanHiddenFile = true;
        QStringList expected;
        for (const QString& e : c.expected)
            expected.append(e.isEmpty() ? logs : logs + u'/' + e);
        expected.sort();
        const auto result = run(action);
        EXPECT_EQ(matchedPaths(result), expected) << "level " << c.level;
        EXPECT_FALSE(result.isIncomplete);
        EXPECT_EQ(result.id, QStringLiteral("a"));
        EXPECT_EQ(result.itemId, QStringLiteral("logs.item"));
    }
}

TEST_F(ScanPathsTest, NamePatternIsCaseSensitiveAndSizesAreWholeKiB)
{
    RulePath path = absPath(QStringLiteral("~/Library/Logs"), 1);
    path.filenameRegex = QStringLiteral("log");
    const auto result = run(makeAction(QStringLiteral("a"), {path}));
    ASSERT_EQ(matchedPaths(result), QStringList{logs + QStringLiteral("/system.log")});
    const auto& match = result.matches.front();
    const SizeAccountant::Usage usage = SizeAccountant::measure(match.path);
    EXPECT_EQ(match.sizeBytes, usage.allocatedBytes / 1024 * 1024);
    EXPECT_EQ(match.logicalBytes, 4096);  // 5000 bytes rounded down to whole KiB
    EXPECT_EQ(match.reclaimableBytes, match.sizeBytes);
    EXPECT_EQ(match.url, QUrl::fromLocalFile(match.path));
    ASSERT_TRUE(match.fileIdentity.has_value());
    EXPECT_EQ(match.fileIdentity, ScanPaths::fileIdentity(match.path));
    EXPECT_FALSE(match.isProtected);
    EXPECT_FALSE(match.note.has_value());

    path.filenameRegex = QStringLiteral("(");
    EXPECT_TRUE(run(makeAction(QStringLiteral("a"), {path})).matches.isEmpty());
}

TEST_F(ScanPathsTest, FiltersOfPathAndActionMustBothHold)
{
    const QMap<QString, RuleFilter> filters = {
        {QStringLiteral("big"),
         RuleFilter{FilterColumn::filesize, FilterRelation::greater, QStringLiteral("8"), FilterDisposition::include}},
        {QStringLiteral("txt"),
         RuleFilter{FilterColumn::filename, FilterRelation::end, QStringLiteral(".txt"), FilterDisposition::include}},
    };
    RulePath path = absPath(QStringLiteral("~/Library/Logs"), -1);
    path.filters = FilterExpr::ref(QStringLiteral("txt"));
    RuleAction action = makeAction(QStringLiteral("a"), {path});
    action.filters = FilterExpr::ref(QStringLiteral("big"));
    // one.txt takes about 20 KiB; two.txt one block.
    const auto measured = run(action, filters);
    EXPECT_EQ(matchedPaths(measured), QStringList{logs + QStringLiteral("/App/one.txt")});

    // Same sizes whether the filter made the scan measure first or not.
    RuleAction unsized = makeAction(QStringLiteral("b"), {path});
    const auto later = run(unsized, filters);
    ASSERT_EQ(later.matches.size(), 2);
    for (const auto& match : later.matches) {
        if (match.path.endsWith(QLatin1String("one.txt"))) {
            EXPECT_EQ(match.sizeBytes, measured.matches.front().sizeBytes);
        }
    }

    action.filters = FilterExpr::ref(QStringLiteral("missing"));
    EXPECT_TRUE(run(action, filters).matches.isEmpty());
}

TEST_F(ScanPathsTest, UnauthorisedHomeGivesAnEmptyIncompleteResult)
{
    const RuleAction homeAction = makeAction(QStringLiteral("a"), {absPath(QStringLiteral("~/Library/Logs"), 1)});
    auto result = run(homeAction, {}, HomeDirectoryScope::authorized());
    EXPECT_TRUE(result.matches.isEmpty());
    EXPECT_TRUE(result.isIncomplete);
    EXPECT_FALSE(run(homeAction).matches.isEmpty());

    // "~" alone is home-relative; "~name" is not, nor is a special path.
    EXPECT_TRUE(
        run(makeAction(QStringLiteral("b"), {absPath(QStringLiteral("~"), 0)}), {}, HomeDirectoryScope::authorized())
            .isIncomplete);
    EXPECT_FALSE(run(makeAction(QStringLiteral("c"), {absPath(QStringLiteral("~Library"), 0)}), {},
                     HomeDirectoryScope::authorized())
                     .isIncomplete);
    RuleAction special = makeAction(
        QStringLiteral("d"),
        {specialPath(QStringLiteral("SystemTempDir"), QStringLiteral("C"), QStringLiteral("x")), absPath(logs, 1)});
    result = run(special, {}, HomeDirectoryScope::authorized());
    EXPECT_FALSE(result.isIncomplete);
    EXPECT_EQ(result.matches.size(), 3);

    // A home-relative path after a plain absolute one still makes the whole action home-relative.
    const RuleAction mixed =
        makeAction(QStringLiteral("e"), {absPath(logs, 1), absPath(QStringLiteral("~/Library/Logs"), 1)});
    result = run(mixed, {}, HomeDirectoryScope::authorized());
    EXPECT_TRUE(result.isIncomplete);
    EXPECT_TRUE(result.matches.isEmpty());
}

// Runs in the fixture's home, as another user.
TEST_CHILD(scanLockedAndLogs)
{
    const RuleAction action = makeAction(
        QStringLiteral("a"), {absPath(QStringLiteral("~/Locked"), 1), absPath(QStringLiteral("~/Library/Logs"), 1)});
    ScanEngine engine(rulesWithFilters({}), HomeDirectoryScope::current());
    const auto result = engine.evaluate(makeItem(QStringLiteral("logs.item"), {action}), action);
    return std::to_string(result.matches.size()) + (result.isIncomplete ? " incomplete" : " complete");
}

TEST_F(ScanPathsTest, UnreadableFolderMarksIncompleteButKeepsOtherPaths)
{
    const QString locked = makeFixtureDir(home.path(QStringLiteral("Locked")));
    writeFixtureFile(locked + QStringLiteral("/x"));
    ::chmod(QFile::encodeName(locked).constData(), 0);
    for (const QString& folder : {home.root(), home.home(), home.path(QStringLiteral("Library")), logs,
                                  logs + QStringLiteral("/App"), logs + QStringLiteral("/App/deep")})
        openUpForOthers(folder);
    const auto outcome = runAsUnprivileged("scanLockedAndLogs");
    ::chmod(QFile::encodeName(locked).constData(), 0700);
    ASSERT_TRUE(outcome.ran);
    EXPECT_EQ(outcome.output, "3 incomplete");

    const auto missing = run(makeAction(QStringLiteral("m"), {absPath(QStringLiteral("~/Nope"), 1)}));
    EXPECT_FALSE(missing.isIncomplete);
    EXPECT_TRUE(missing.matches.isEmpty());
}

TEST(MatchedFileTest, IdentityIsThePathEqualityIsEveryField)
{
    ScanEngine::MatchedFile a;
    a.path = QStringLiteral("/x");
    a.url = QUrl::fromLocalFile(a.path);
    ScanEngine::MatchedFile b = a;
    b.note = QStringLiteral("backup");
    EXPECT_NE(a, b);
    EXPECT_EQ(a.path, b.path);
    EXPECT_NE(qHash(a), qHash(b));
    b.note.reset();
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
}

}  // namespace

// A recursive listing lists where something is mounted but never what is mounted there, a bind mount of the
// same file system included: those files are not the location's.
TEST_F(ScanPathsTest, ARecursiveListingStopsAtAMount)
{
    if (!isRoot())
        GTEST_SKIP() << "bind mounts need root";
    writeFixtureFile(home.path(QStringLiteral("Documents/thesis.odt")), "thesis");
    makeFixtureDir(logs + QStringLiteral("/App/bound"));
    TestMounts mounts;
    if (!mounts.bind(home.path(QStringLiteral("Documents")), logs + QStringLiteral("/App/bound")))
        GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    ScanEngine engine(rulesWithFilters(), HomeDirectoryScope::current());
    bool unreadable = false;
    QStringList listed = engine.enumerate(logs + QStringLiteral("/App"), -1, false, [&] { unreadable = true; });
    listed.sort();
    EXPECT_EQ(listed, QStringList({logs + "/App/bound", logs + "/App/deep", logs + "/App/deep/two.txt",
                                   logs + "/App/one.txt"}));
    EXPECT_FALSE(unreadable);
}
