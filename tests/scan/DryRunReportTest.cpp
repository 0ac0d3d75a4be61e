#include "scan/DryRunReport.h"
#include "support/TempHome.h"
#include "ScanFixtures.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

ScanEngine::MatchedFile match(qint64 reclaimable, qint64 logical)
{
    ScanEngine::MatchedFile file;
    file.sizeBytes = reclaimable;
    file.reclaimableBytes = reclaimable;
    file.logicalBytes = logical;
    return file;
}

TEST(ReconcileEntryTest, TotalsAndCategoryFromTheResult)
{
    struct Case {
        const char* itemId;
        const char* category;
    };
    const Case cases[] = {{"browser.chrome", "browser"}, {"solo", "solo"}, {"", ""}, {".dev.npm", "dev"}, {"...", ""}};
    for (const Case& c : cases) {
        ScanEngine::ActionResult result;
        result.id = QStringLiteral("act");
        result.itemId = QString::fromLatin1(c.itemId);
        EXPECT_EQ(ReconcileEntry::fromResult(result).categoryId, QString::fromLatin1(c.category)) << c.itemId;
    }

    ScanEngine::ActionResult result;
    result.id = QStringLiteral("act");
    result.itemId = QStringLiteral("ios.backup");
    ScanEngine::MatchedFile protectedBackup = match(0, 7'000'000);
    protectedBackup.sizeBytes = 8'000'000;
    protectedBackup.isProtected = true;
    result.matches = {match(1'500'000, 1'400'000), protectedBackup};
    const ReconcileEntry entry = ReconcileEntry::fromResult(result);
    EXPECT_EQ(entry.matchedCount, 2);
    EXPECT_EQ(entry.totalBytes, 1'500'000);
    EXPECT_EQ(entry.totalLogicalBytes, 8'400'000);
    EXPECT_DOUBLE_EQ(entry.totalMB, 1.5);
    EXPECT_EQ(entry.measurementNote, ReconcileEntry::note());

    result.matches.clear();
    const ReconcileEntry emptyEntry = ReconcileEntry::fromResult(result);
    EXPECT_EQ(emptyEntry.matchedCount, 0);
    EXPECT_EQ(emptyEntry.totalBytes, 0);
    EXPECT_EQ(emptyEntry.totalMB, 0.0);
}

TEST(ReconcileEntryTest, EncodesSortedKeysAndDecodesBack)
{
    ReconcileEntry entry;
    entry.actionId = QStringLiteral("a");
    entry.itemId = QStringLiteral("c.i");
    entry.categoryId = QStringLiteral("c");
    entry.matchedCount = 3;
    entry.totalBytes = 9'007'199'254'740'993;  // beyond double precision
    entry.totalLogicalBytes = 5;
    entry.totalMB = 9007199254.740993;
    entry.measurementNote = ReconcileEntry::note();
    const QByteArray json = DryRunReport::encode({entry});
    const QList<QByteArray> keys = {"actionId",   "categoryId",        "itemId", "matchedCount", "measurementNote",
                                    "totalBytes", "totalLogicalBytes", "totalMB"};
    qsizetype last = -1;
    for (const QByteArray& key : keys) {
        const qsizetype at = json.indexOf('"' + key + '"');
        EXPECT_GT(at, last) << key.constData();
        last = at;
    }
    EXPECT_TRUE(json.contains("9007199254740993"));
    const QJsonArray array = QJsonDocument::fromJson(json).array();
    ASSERT_EQ(array.size(), 1);
    const auto decoded = ReconcileEntry::fromJson(array.first().toObject());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->totalBytes, entry.totalBytes);
    EXPECT_EQ(decoded->actionId, entry.actionId);
    EXPECT_EQ(DryRunReport::encode({}).trimmed(), QByteArray("[\n]"));
}

TEST(DryRunReportTest, WritesTheReportOrSaysWhyNot)
{
    TempHome home;
    writeFixtureFile(home.path(QStringLiteral(".cache/pip/http/a")), QByteArray(10000, 'a'));
    writeFixtureFile(home.path(QStringLiteral(".cache/pip/http/b")), QByteArray(3000, 'b'));
    CleanupRuleSet rules = CleanupRuleSet::empty();
    RuleCategory category;
    category.id = QStringLiteral("dev");
    category.items = {
        makeItem(QStringLiteral("dev.pip"),
                 {makeAction(QStringLiteral("dev.pip.cache"), {absPath(QStringLiteral("~/.cache/pip"), 1)}),
                  makeAction(QStringLiteral("dev.pip.none"), {absPath(QStringLiteral("~/.cache/gone"), 1)})})};
    rules.categories = {category};

    char outBuffer[512] = {};
    char errBuffer[512] = {};
    FILE* out = fmemopen(outBuffer, sizeof outBuffer - 1, "w");
    FILE* err = fmemopen(errBuffer, sizeof errBuffer - 1, "w");
    FakePlatformInfo platform;
    FakeInstalledApps apps;
    DryRunReport::Environment environment{&platform, &apps, out, err};

    const QString path = home.root() + QStringLiteral("/report.json");
    writeFixtureFile(path, QByteArray(5000, 'o'));  // replaced, not appended to
    EXPECT_EQ(DryRunReport::write(rules, path, environment), 0);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonArray array = QJsonDocument::fromJson(file.readAll()).array();
    ASSERT_EQ(array.size(), 2);
    EXPECT_EQ(array[0][QStringLiteral("actionId")].toString(), QStringLiteral("dev.pip.cache"));
    EXPECT_EQ(array[0][QStringLiteral("matchedCount")].toInteger(), 1);
    EXPECT_EQ(array[0][QStringLiteral("totalLogicalBytes")].toInteger(), 12 * 1024);
    EXPECT_EQ(array[1][QStringLiteral("matchedCount")].toInteger(), 0);

    const QString missingFolder = home.root() + QStringLiteral("/no/such/folder/report.json");
    EXPECT_EQ(DryRunReport::write(rules, missingFolder, environment), 1);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(QString::fromUtf8(outBuffer),
              QStringLiteral("dry-run 报告已写出：") + path + QStringLiteral("（2 个 action）\n"));
    EXPECT_TRUE(QString::fromUtf8(errBuffer).startsWith(QStringLiteral("写出失败：")));
    EXPECT_TRUE(QString::fromUtf8(errBuffer).endsWith(u'\n'));
}

}  // namespace
