#include "history/HistoryFixtures.h"
#include "history/HistoryJson.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnwick {
namespace {

using test::numberedUuid;

constexpr qint64 int64Max = std::numeric_limits<qint64>::max();

HistoryJson::Payload smallHistory()
{
    HistoryJson::Payload p;

    ScanSample s;
    s.id = numberedUuid(1);
    s.finishedAt = QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
    s.observedBytes = int64Max;
    s.items = {{QStringLiteral("a/b"),
                QStringLiteral("缓存"),
                int64Max,
                {ScanIssueReason::timedOut, ScanIssueReason::missingResult}}};
    s.signature = {QStringLiteral("s1"), QStringLiteral("s2"), QStringLiteral("s3")};
    s.rulesVersion = QStringLiteral("2.0");
    s.disk = HistoryDiskReading{1, 2, -3};
    p.scans = {s};

    p.dailyDiskSnapshots = {
        {numberedUuid(0xAB, 0xCD), QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC), {1000, 1500, 9000}}};

    CleanupEvent full;
    full.id = numberedUuid(3);
    full.finishedAt = QDateTime::fromMSecsSinceEpoch(1700000005000, Qt::UTC);
    full.sourceScanID = numberedUuid(1);
    full.trigger = CleanupTrigger::emptyTrash;
    full.processedBytes = 11;
    full.succeededCount = 3;
    full.failedCount = 1;
    full.movedToTrashBytes = 5;
    full.permanentlyDeletedBytes = 6;
    full.successfulItemIDs = QStringList{QStringLiteral("a"), QStringLiteral("b")};
    full.volumeBefore = HistoryDiskReading{10, 20, 30};
    full.volumeAfter = HistoryDiskReading{40, 50, 60};

    CleanupEvent bare;
    bare.id = numberedUuid(4);
    bare.finishedAt = QDateTime::fromMSecsSinceEpoch(-1500, Qt::UTC);
    bare.trigger = CleanupTrigger::bulk;
    bare.processedBytes = 100;
    bare.succeededCount = 2;
    bare.failedCount = 0;
    p.cleanupEvents = {full, bare};
    return p;
}

// Compact, every object's keys ascending, dates as milliseconds, absent optionals left out.
const QByteArray smallHistoryBytes =
    R"({"cleanupEvents":[)"
    R"({"failedCount":1,"finishedAt":1700000005000,"id":"00000003-0000-4000-8000-000000000000",)"
    R"("movedToTrashBytes":5,"permanentlyDeletedBytes":6,"processedBytes":11,)"
    R"("sourceScanID":"00000001-0000-4000-8000-000000000000","succeededCount":3,"successfulItemIDs":["a","b"],)"
    R"("trigger":"emptyTrash","volumeAfter":{"availableBytes":40,"importantUsageBytes":50,"totalBytes":60},)"
    R"("volumeBefore":{"availableBytes":10,"importantUsageBytes":20,"totalBytes":30}},)"
    R"({"failedCount":0,"finishedAt":-1500,"id":"00000004-0000-4000-8000-000000000000","processedBytes":100,)"
    R"("succeededCount":2,"trigger":"bulk"}],)"
    R"("dailyDiskSnapshots":[{"capturedAt":1700000000123,"id":"000000AB-00CD-4000-8000-000000000000",)"
    R"("reading":{"availableBytes":1000,"importantUsageBytes":1500,"totalBytes":9000}}],)"
    R"("scans":[{"disk":{"availableBytes":1,"importantUsageBytes":2,"totalBytes":-3},"finishedAt":1700000000000,)"
    R"("id":"00000001-0000-4000-8000-000000000000","items":[{"displayName":"缓存",)"
    R"("issues":["timedOut","missingResult"],"itemID":"a/b","observedBytes":9223372036854775807}],)"
    R"("observedBytes":9223372036854775807,"rulesVersion":"2.0",)"
    R"("signature":{"environmentHash":"s3","scopeHash":"s1","semanticsHash":"s2"}}],"schemaVersion":1})";

TEST(HistoryJson, SmallHistoryHasExactBytesAndReadsBack)
{
    const HistoryJson::Payload p = smallHistory();
    const QByteArray bytes = HistoryJson::encodePayload(p);
    EXPECT_EQ(bytes.toStdString(), smallHistoryBytes.toStdString());

    auto back = HistoryJson::decodePayload(bytes);
    ASSERT_TRUE(back) << back.error().text().toStdString();
    EXPECT_EQ(back->scans, p.scans);
    EXPECT_EQ(back->dailyDiskSnapshots, p.dailyDiskSnapshots);
    EXPECT_EQ(back->cleanupEvents, p.cleanupEvents);
    EXPECT_FALSE(back->cleanupEvents.at(1).sourceScanID.has_value());
    EXPECT_FALSE(back->cleanupEvents.at(1).successfulItemIDs.has_value());
}

struct Variant {
    const char* name;
    const char* from;
    const char* to;
    bool readable;
};

void PrintTo(const Variant& c, std::ostream* os)
{
    *os << c.name;
}

class HistoryJsonVariants : public ::testing::TestWithParam<Variant> {};

TEST_P(HistoryJsonVariants, WholeFileReadsOrFails)
{
    const Variant& v = GetParam();
    QByteArray json = smallHistoryBytes;
    ASSERT_TRUE(json.contains(v.from)) << v.from;
    json.replace(v.from, v.to);
    auto decoded = HistoryJson::decodePayload(json);
    EXPECT_EQ(decoded.has_value(), v.readable) << (decoded ? "read" : decoded.error().text().toStdString());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryJsonVariants,
    ::testing::Values(
        Variant{"unknownIssue", R"("missingResult")", R"("slow")", false},
        Variant{"unknownTrigger", R"("emptyTrash")", R"("auto")", false},
        Variant{"singleTrigger", R"("emptyTrash")", R"("single")", true},
        Variant{"missingRequired", R"("rulesVersion":"2.0",)", "", false},
        Variant{"nullRequired", R"("trigger":"bulk")", R"("trigger":null)", false},
        Variant{"nullOptional", R"("movedToTrashBytes":5)", R"("movedToTrashBytes":null)", true},
        Variant{"numberAsString", R"("processedBytes":11)", R"("processedBytes":"11")", false},
        Variant{"fractionalCount", R"("processedBytes":11)", R"("processedBytes":11.5)", false},
        Variant{"wholeDoubleCount", R"("processedBytes":11)", R"("processedBytes":11.0)", true},
        Variant{"countBeyondInt64", R"("processedBytes":11)", R"("processedBytes":9223372036854775808)", false},
        Variant{"fractionalDate", R"("capturedAt":1700000000123)", R"("capturedAt":1700000000123.4)", true},
        Variant{"dateAsString", R"("capturedAt":1700000000123)", R"("capturedAt":"1700000000123")", false},
        Variant{"unknownKeys", R"("schemaVersion":1)", R"("extra":{"x":[1]},"schemaVersion":1)", true},
        Variant{"unknownKeyInRecord", R"("trigger":"bulk")", R"("trigger":"bulk","later":true)", true},
        Variant{"lowerCaseUuid", R"("000000AB-00CD)", R"("000000ab-00cd)", true},
        Variant{"bracedUuid", R"("000000AB-00CD-4000-8000-000000000000")",
                R"("{000000AB-00CD-4000-8000-000000000000}")", false},
        Variant{"badSourceScanID", R"("sourceScanID":"00000001-0000-4000-8000-000000000000")",
                R"("sourceScanID":"nope")", false},
        Variant{"readingFieldMistyped", R"("disk":{"availableBytes":1,)", R"("disk":{"availableBytes":true,)", false},
        Variant{"issuesNotArray", R"(["timedOut","missingResult"])", R"("timedOut")", false},
        Variant{"itemIDNotText", R"(["a","b"])", R"(["a",2])", false},
        // Texts Qt's parser would take although they are not JSON.
        Variant{"controlCharacterInText", R"("rulesVersion":"2.0")", "\"rulesVersion\":\"2\t0\"", false},
        Variant{"unknownEscape", R"("rulesVersion":"2.0")", R"("rulesVersion":"2\.0")", false},
        Variant{"loneSurrogateEscape", R"("displayName":"缓存")", R"("displayName":"\udc00")", false},
        Variant{"numberEndingInDot", R"("processedBytes":11)", R"("processedBytes":11.)", false},
        Variant{"numberWithoutLeadingDigit", R"("capturedAt":1700000000123)", R"("capturedAt":.5)", false},
        Variant{"surrogatePairEscape", R"("displayName":"缓存")", R"("displayName":"\ud83d\ude00")", true},
        Variant{"spacesAndEscapes", R"("rulesVersion":"2.0",)", " \"rulesVersion\" :\r\n\t\"2\\u002E0\\/\" , ", true},
        Variant{"exponentCount", R"("processedBytes":11)", R"("processedBytes":1.1E1)", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HistoryJson, FractionalDateRoundsToTheMillisecond)
{
    QByteArray json = smallHistoryBytes;
    json.replace(R"("capturedAt":1700000000123)", R"("capturedAt":1700000000122.6)");
    auto decoded = HistoryJson::decodePayload(json);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->dailyDiskSnapshots.front().capturedAt.toMSecsSinceEpoch(), 1700000000123);
}

TEST(HistoryJson, NullOptionalReadsAsAbsent)
{
    QByteArray json = smallHistoryBytes;
    json.replace(R"("volumeAfter":{"availableBytes":40,"importantUsageBytes":50,"totalBytes":60})",
                 R"("volumeAfter":null)");
    auto decoded = HistoryJson::decodePayload(json);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->cleanupEvents.front().volumeAfter.has_value());
    EXPECT_TRUE(decoded->cleanupEvents.front().volumeBefore.has_value());
}

TEST(HistoryJson, SchemaProbeReadsOnlyAnIntegerVersion)
{
    EXPECT_EQ(HistoryJson::decodeSchemaProbe(R"({"schemaVersion":2})").value_or(-1), 2);
    EXPECT_EQ(HistoryJson::decodeSchemaProbe(R"({"schemaVersion":1,"scans":"whatever"})").value_or(-1), 1);
    EXPECT_FALSE(HistoryJson::decodeSchemaProbe(R"({"schemaVersion":"1"})"));
    EXPECT_FALSE(HistoryJson::decodeSchemaProbe(R"({"scans":[]})"));
    EXPECT_FALSE(HistoryJson::decodeSchemaProbe(R"([1])"));
    EXPECT_FALSE(HistoryJson::decodeSchemaProbe("not json"));
}

TEST(HistoryJson, AFailureSaysWhatKindAndWhere)
{
    using Kind = HistoryJson::DecodeError::Kind;
    struct Case {
        const char* name;
        QByteArray from, to;
        Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {"not JSON", R"("schemaVersion":1)", R"("schemaVersion":1.)", Kind::notJson, "not valid JSON"},
        {"missing", R"("rulesVersion":"2.0",)", "", Kind::missing, "scans[0].rulesVersion: missing"},
        {"wrong type", R"("processedBytes":11)", R"("processedBytes":"11")", Kind::wrongType,
         "cleanupEvents[0].processedBytes: expected a 64-bit integer"},
        {"unknown text", R"("emptyTrash")", R"("auto")", Kind::badValue, "cleanupEvents[0].trigger: unknown trigger"},
    };
    for (const Case& c : cases) {
        QByteArray json = smallHistoryBytes;
        json.replace(c.from, c.to);
        const auto decoded = HistoryJson::decodePayload(json);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.error().kind, c.kind) << c.name;
        EXPECT_EQ(decoded.error().text().toStdString(), c.text) << c.name;
    }
}

TEST(ScanSample, CompleteOnlyWithoutIssues)
{
    ScanSample s = test::makeSample(test::historyEpoch(), {{"a", 1}, {"b", 2}});
    EXPECT_TRUE(s.isComplete());
    s.items[1].issues = {ScanIssueReason::readOrAccessFailed};
    EXPECT_FALSE(s.isComplete());
    EXPECT_TRUE(ScanSample{}.isComplete());
}

}  // namespace
}  // namespace tarnwick
