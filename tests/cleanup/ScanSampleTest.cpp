#include "CleanupFixture.h"

#include "cleanup/CleanupScanSample.h"
#include "history/ComparisonSignature.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

class ScanSampleTest : public CleanupFixture {};

}  // namespace

TEST_F(ScanSampleTest, MeasurementsIssuesAndSignature)
{
    CleanupRuleSet rules = CleanupRuleSet::empty();
    rules.rulesVersion = QStringLiteral("9.1");
    rules.i18n.insert("en", {{"mixed.title", "Mixed"}});
    rules.i18n.insert("de", {{"mixed.title", "Gemischt"}});
    platform.languages = {QStringLiteral("de-DE")};
    auto store = makeStore(rules);

    const RuleItem mixed = item("mixed", {action("m.hung"), action("m.partial"), action("m.ok")});
    const RuleItem allHung = item("hung", {action("h.1"), action("h.2"), action("h.3")});
    const RuleItem missing = item("missing", {action("x.none")});
    const RuleItem empty = item("empty", {action("e.a")});
    const RuleItem given = item("given", {action("g.a")});  // its file went to another action, scan complete
    const RuleItem twice = item("twice", {action("t.a")});
    const ScanEngine::Plan plan = {
        {mixed, mixed.actions[0]},     {mixed, mixed.actions[1]},     {mixed, mixed.actions[2]},
        {allHung, allHung.actions[0]}, {allHung, allHung.actions[1]}, {allHung, allHung.actions[2]},
        {twice, twice.actions[0]},     {missing, missing.actions[0]}, {empty, empty.actions[0]},
        {given, given.actions[0]},     {twice, twice.actions[0]},
    };
    const QList<ScanEngine::ActionResult> raw = {
        resultOf("m.partial", "mixed", {10}, true),
        resultOf("m.ok", "mixed", {20, 5}),
        resultOf("e.a", "empty", {}),
        resultOf("g.a", "given", {7}),
        resultOf("t.a", "twice", {3}),
    };
    const QList<ScanEngine::ActionResult> deduplicated = {
        resultOf("m.partial", "mixed", {10}, true),
        resultOf("m.ok", "mixed", {20, 5}),
        resultOf("t.a", "twice", {3}),
        resultOf("z.a", "not.in.plan", {1000}),
    };
    const QStringList hung = {"h.3", "m.hung", "h.1", "h.2"};
    const QDateTime finished = QDateTime(QDate(2025, 6, 1), QTime(12, 0), Qt::UTC);
    const HistoryDiskReading disk{1, 2, 3};

    const auto sample = makeScanSample(plan, raw, hung, deduplicated, store->state().rules, DistributionChannel::direct,
                                       true, false, home.home(), finished, disk, store->queries().rulesLanguage());
    ASSERT_TRUE(sample.has_value());
    using R = ScanIssueReason;
    const QList<HistoryItemMeasurement> expected = {
        {"mixed", "Gemischt", 35, {R::timedOut, R::readOrAccessFailed}},
        {"hung", "hung.title", 0, {R::timedOut}},
        {"twice", "twice.title", 3, {}},
        {"missing", "missing.title", 0, {R::missingResult}},
        {"empty", "empty.title", 0, {}},
        {"given", "given.title", 0, {}},
    };
    EXPECT_EQ(sample->items, expected);
    EXPECT_EQ(sample->observedBytes, 38);
    EXPECT_EQ(sample->rulesVersion, "9.1");
    EXPECT_EQ(sample->finishedAt, finished);
    EXPECT_EQ(sample->disk, disk);
    EXPECT_FALSE(sample->id.isNull());
    EXPECT_EQ(sample->signature, ComparisonSignature::make(plan, store->state().rules, DistributionChannel::direct,
                                                           true, false, home.home()));
    EXPECT_NE(sample->signature, ComparisonSignature::make(plan, store->state().rules, DistributionChannel::direct,
                                                           true, false, std::nullopt));

    const auto other =
        makeScanSample(plan, raw, hung, deduplicated, store->state().rules, DistributionChannel::direct, true, false,
                       home.home(), finished, std::nullopt, store->queries().rulesLanguage());
    EXPECT_NE(other->id, sample->id);
    EXPECT_FALSE(other->disk.has_value());

    EXPECT_FALSE(makeScanSample({}, raw, hung, deduplicated, store->state().rules, DistributionChannel::direct, true,
                                false, home.home(), finished, disk, store->queries().rulesLanguage())
                     .has_value());
}
