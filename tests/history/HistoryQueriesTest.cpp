/*
 * Checks the queries that turn stored scans and cleanup events into a comparable series, a
 * comparison state, a list of changes, an overview and a cleanable figure. Each table row gives
 * scans in stored order with the expected answers, and one parameterised body puts the row through
 * several queries, so their results must agree with each other. The tests after the table build
 * their own samples for item changes, id order, the latest cleanup and cleanable bytes. All times
 * are minutes after historyEpoch().
 */
#include "history/HistoryFixtures.h"
#include "history/HistoryQueries.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using namespace test;
using Kind = HistoryComparisonState::Kind;

// Equal arguments give equal times, which the rows with two scans of the same minute rely on.
QDateTime at(int minutes)
{
    return historyEpoch().addSecs(60 * minutes);
}

// A sample of one item "a" whose bytes are the total; `sig` names the conditions.
ScanSample scan(int minutes, qint64 bytes, const char* sig = "X", bool complete = true)
{
    return makeSample(at(minutes), {{"a", bytes}}, QString::fromLatin1(sig), complete);
}

struct QueryCase {
    const char* name;
    QList<ScanSample> scans;    // in stored order
    QList<qint64> seriesBytes;  // observed bytes of the comparable series, oldest first
    // A comparison's delta is the newest total less the one just before it: the series 5, 6, 9
    // gives 3, not 4.
    HistoryComparisonState state;
    // Follows the newest scan of all, comparable or not; an incomplete scan in the middle leaves
    // it false.
    bool latestIncomplete;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const QueryCase& c, std::ostream* os)
{
    *os << c.name;
}

class HistoryQueryTable : public ::testing::TestWithParam<QueryCase> {};

TEST_P(HistoryQueryTable, SeriesStateAndOverview)
{
    const QueryCase& c = GetParam();
    QList<qint64> bytes;
    for (const ScanSample& s : HistoryQueries::comparableSeries(c.scans))
        bytes.append(s.observedBytes);
    EXPECT_EQ(bytes, c.seriesBytes);
    EXPECT_EQ(HistoryQueries::comparisonState(c.scans), c.state);
    EXPECT_EQ(HistoryQueries::latestScanIsIncomplete(c.scans), c.latestIncomplete);

    const HistoryOverview overview = HistoryQueries::overview(c.scans, {});
    // The overview takes its sample from the comparable series, so incomplete scans alone give
    // none.
    EXPECT_EQ(overview.latestSample.has_value(), !c.seriesBytes.isEmpty());
    if (overview.latestSample) {
        EXPECT_EQ(overview.latestSample->observedBytes, c.seriesBytes.back());
    }
    // A delta of 0 is still a value: the "equal" row expects one, while empty, baseline and
    // newBaseline rows expect no value.
    EXPECT_EQ(overview.deltaBytes.has_value(), c.state.kind == Kind::comparison);
    if (overview.deltaBytes) {
        EXPECT_EQ(*overview.deltaBytes, c.state.deltaBytes);
    }
}

// The series runs back from the newest complete scan to the first complete one with other
// conditions. In X 5, Y 6, X 7 the Y scan cuts it, leaving 7 as a new baseline; with Y incomplete
// it is passed over and the delta is 7 - 5 = 2. A scan of other conditions at the same time is not
// earlier, so it leaves a plain baseline.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryQueryTable,
    ::testing::Values(
        QueryCase{"noScans", {}, {}, {Kind::empty, 0}, false},
        QueryCase{"onlyIncomplete", {scan(1, 5, "X", false), scan(2, 6, "X", false)}, {}, {Kind::empty, 0}, true},
        QueryCase{"firstIsBaseline", {scan(1, 5)}, {5}, {Kind::baseline, 0}, false},
        QueryCase{"grew", {scan(1, 5), scan(2, 8)}, {5, 8}, HistoryComparisonState::comparison(3), false},
        QueryCase{"shrank", {scan(1, 8), scan(2, 5)}, {8, 5}, HistoryComparisonState::comparison(-3), false},
        QueryCase{"equal", {scan(1, 5), scan(2, 5)}, {5, 5}, HistoryComparisonState::comparison(0), false},
        QueryCase{"incompleteBetweenIsSkipped",
                  {scan(1, 5), scan(2, 100, "X", false), scan(3, 9)},
                  {5, 9},
                  HistoryComparisonState::comparison(4),
                  false},
        QueryCase{"newestIncomplete",
                  {scan(1, 5), scan(2, 7), scan(3, 1, "X", false)},
                  {5, 7},
                  HistoryComparisonState::comparison(2),
                  true},
        QueryCase{"otherConditionsStartNewBaseline",
                  {scan(1, 5, "X"), scan(2, 6, "Y"), scan(3, 7, "X")},
                  {7},
                  {Kind::newBaseline, 0},
                  false},
        QueryCase{"incompleteOtherConditionsDoNotBreak",
                  {scan(1, 5, "X"), scan(2, 6, "Y", false), scan(3, 7, "X")},
                  {5, 7},
                  HistoryComparisonState::comparison(2),
                  false},
        QueryCase{"storedOutOfOrder",
                  {scan(3, 9), scan(1, 5), scan(2, 6)},
                  {5, 6, 9},
                  HistoryComparisonState::comparison(3),
                  false},
        QueryCase{"sameTimeLaterStoredIsNewer",
                  {scan(1, 5), scan(1, 8)},
                  {5, 8},
                  HistoryComparisonState::comparison(3),
                  false},
        QueryCase{
            "sameTimeOtherConditionsIsNotEarlier", {scan(1, 5, "Y"), scan(1, 8, "X")}, {8}, {Kind::baseline, 0}, false},
        QueryCase{
            "latestOfEqualTimesIsFirstStored", {scan(1, 5, "X", false), scan(1, 8)}, {8}, {Kind::baseline, 0}, true}),
    [](const auto& info) { return std::string(info.param.name); });

ScanSample withItems(int minutes, std::initializer_list<std::tuple<const char*, const char*, qint64>> items)
{
    // Starts without items so that names can differ from ids, and the total grows with each item
    // added.
    ScanSample s = makeSample(at(minutes), {});
    for (const auto& [id, name, bytes] : items) {
        s.items.append({QString::fromUtf8(id), QString::fromUtf8(name), bytes, {}});
        s.observedBytes += bytes;
    }
    return s;
}

TEST(HistoryQueries, ChangesBetweenTheTwoNewestComparableScans)
{
    // The scan at minute 0 must play no part: its item "z" would otherwise lead the list with a
    // loss of 1000.
    const QList<ScanSample> scans = {
        withItems(0, {{"z", "ignored", 1000}}),
        withItems(1, {{"same", "Same", 10},
                      {"plus", "Plus", 10},
                      {"minus", "Minus", 10},
                      {"gone", "Old name", 9},
                      {"big", "Big", 0}}),
        withItems(2, {{"same", "Same", 10},
                      {"plus", "Plus", 15},
                      {"minus", "Minus", 5},
                      {"new", "New", 7},
                      {"big", "Big now", 100}}),
    };
    const QDateTime older = at(1);
    const QDateTime newer = at(2);
    // Order is by size of change, sign ignored: 100, 9, 7, 5, 5. "same" has no change and is left
    // out, "gone" ends at 0 bytes under its older name, and "big" takes the newer name.
    const QList<HistoryTopChange> expected = {
        {"big", "Big now", 100, 100, older, newer},
        {"gone", "Old name", -9, 0, older, newer},
        {"new", "New", 7, 7, older, newer},
        {"minus", "Minus", -5, 5, older, newer},  // equal magnitudes: smaller id first
        {"plus", "Plus", 5, 15, older, newer},
    };
    EXPECT_EQ(HistoryQueries::allChanges(scans), expected);
    EXPECT_EQ(HistoryQueries::topChanges(scans), expected.mid(0, 3));
    EXPECT_TRUE(HistoryQueries::allChanges({scans.front()}).isEmpty());
    EXPECT_TRUE(HistoryQueries::topChanges({}).isEmpty());
}

TEST(HistoryQueries, ChangeOrderComparesIdsByCodePoint)
{
    // U+FF5E sorts before U+1F600 by code point, though not by UTF-16 unit.
    const QString high = QString::fromUtf8("\xF0\x9F\x98\x80");
    const QString fullwidth = QString::fromUtf8("\xEF\xBD\x9E");
    // Both items grow by 1, so the id alone decides. In UTF-16 U+1F600 begins with D83D, which is
    // below FF5E, and comparing units would put it first.
    ScanSample before = makeSample(at(1), {{high, 1}, {fullwidth, 1}});
    ScanSample after = makeSample(at(2), {{high, 2}, {fullwidth, 2}});
    const QList<HistoryTopChange> changes = HistoryQueries::allChanges({before, after});
    ASSERT_EQ(changes.size(), 2);
    EXPECT_EQ(changes[0].itemID, fullwidth);
    EXPECT_EQ(changes[1].itemID, high);
}

TEST(HistoryQueries, LatestCleanupIsTheFirstOfTheLatestTime)
{
    const CleanupEvent a = makeEvent(at(5));
    const CleanupEvent b = makeEvent(at(9));
    const CleanupEvent c = makeEvent(at(9));
    const CleanupEvent d = makeEvent(at(2));
    // b and c share minute 9 and b is stored first. Among scans of equal time the series treats
    // the later stored one as newer, so the two tie rules differ.
    const HistoryOverview overview = HistoryQueries::overview({}, {a, b, c, d});
    ASSERT_TRUE(overview.latestCleanup);
    EXPECT_EQ(overview.latestCleanup->id, b.id);
    EXPECT_FALSE(overview.latestSample);
    EXPECT_FALSE(HistoryQueries::overview({}, {}).latestCleanup);
}

// The cleanable figure is what the newest comparable scan found less what its cleanups took: the bytes each
// clean processed, and once the Trash was emptied, what the scan saw there that no clean had deleted already.
// Cleanups of other scans, and a run that emptied nothing, take nothing.
TEST(HistoryQueries, CleanableIsWhatTheLastScanFoundLessWhatItsCleanupsTook)
{
    const ScanSample older = makeSample(at(1), {{"logs", 9000}});
    const ScanSample latest = makeSample(at(5), {{"logs", 1000}, {"caches", 600}, {"system.trash", 400}});
    // By default the event belongs to the latest scan and counts one success; outright is the part
    // of bytes deleted for good.
    const auto cleanup = [&](CleanupTrigger trigger, qint64 bytes, std::optional<qint64> outright = std::nullopt,
                             std::optional<QUuid> scan = std::nullopt, qint64 succeeded = 1) {
        CleanupEvent e = makeEvent(at(6));
        e.sourceScanID = scan ? scan : std::optional(latest.id);
        e.trigger = trigger;
        e.processedBytes = bytes;
        e.permanentlyDeletedBytes = outright;
        e.succeededCount = succeeded;
        return e;
    };
    using T = CleanupTrigger;
    // The latest scan found 1000 + 600 + 400 = 2000, of which 400 in the Trash. After a clean of
    // 1500, emptying takes those 400 and not the 1900 it reports, leaving 100. If the clean had
    // already deleted the 400 outright, 2000 - 1800 = 200 remains.
    const struct {
        const char* name;
        QList<CleanupEvent> events;
        qint64 cleanable;
    } cases[] = {
        {"no cleanup", {}, 2000},
        {"a clean into the Trash", {cleanup(T::bulk, 1500)}, 500},
        {"then the Trash emptied", {cleanup(T::bulk, 1500), cleanup(T::emptyTrash, 1900)}, 100},
        {"a clean that deleted the Trash's entries, then emptied",
         {cleanup(T::bulk, 1800, 400), cleanup(T::emptyTrash, 1400)}, 200},
        {"an emptying that removed nothing", {cleanup(T::emptyTrash, 0, std::nullopt, std::nullopt, 0)}, 2000},
        {"a cleanup of another scan", {cleanup(T::bulk, 1500, std::nullopt, older.id)}, 2000},
        {"more cleaned than found", {cleanup(T::bulk, 1900), cleanup(T::bulk, 900)}, 0},
    };
    // The older scan's 9000 bytes never count, and taking 1900 + 900 = 2800 from 2000 gives 0, not
    // -800.
    for (const auto& c : cases)
        EXPECT_EQ(HistoryQueries::cleanableBytes({older, latest}, c.events), c.cleanable) << c.name;
    EXPECT_EQ(HistoryQueries::cleanableBytes({}, {cleanup(T::bulk, 1)}), 0);
}

}  // namespace
}  // namespace tarnwick
