/*
 * Runs HistoryStore against real files in a temporary folder: what it writes, what it refuses, how
 * it prunes old records, and what it does when the file or its folder cannot be used. The fixture
 * holds the clock, disk reading and log lines and lends them to each store through callbacks, so a
 * test can change them while the store is open. Tests that need existing history write the file
 * first and then call open(), since loading decides the status and the lists. Two parameterised
 * suites share the fixture, and the last test runs a store with default options inside a TempHome.
 */
#include "history/HistoryFixtures.h"
#include "history/HistoryJson.h"
#include "history/HistoryStore.h"
#include "core/OperationLog.h"
#include "platform/home/AppPaths.h"
#include "platform/home/Defaults.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

using namespace test;

// 15552000 seconds are 180 days of 86400 seconds. The LL suffix keeps the product in 64 bits, as
// it does not fit in 32.
constexpr qint64 retentionMs = 15552000LL * 1000;

// GoogleTest builds a new fixture for each test and each table row, so each starts with its own
// empty temporary folder.
class HistoryStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QDateTime clock = historyEpoch();
    // An empty optional stands for a reading that could not be taken.
    std::optional<HistoryDiskReading> reading = HistoryDiskReading{100, 150, 1000};
    // open() hands this over as a value, so set it before opening the store; clock and reading are
    // looked up at each call.
    QTimeZone zone = QTimeZone::utc();
    QStringList logLines;

    // The fixture does not create this folder, which lets tests check that the store makes it on
    // its first write.
    QString folder() const { return dir.path() + QStringLiteral("/Tarnwick"); }
    QString file() const { return folder() + QStringLiteral("/history.json"); }

    // The callbacks capture this, so a store must not outlive the fixture. Calling open() again
    // gives a second store on the same file, which is how tests see what was really persisted.
    std::unique_ptr<HistoryStore> open()
    {
        HistoryStore::Options options;
        options.now = [this] { return clock; };
        options.calendar = zone;
        options.diskReading = [this] { return reading; };
        options.log = [this](const QString& category, const QString& message) {
            logLines << category + u' ' + message;
        };
        return std::make_unique<HistoryStore>(file(), std::move(options));
    }

    // A failed ASSERT_TRUE in a helper returns from the helper alone: the failure is recorded, but
    // the calling test goes on. The QFile destructor flushes and closes the file before the caller
    // opens a store.
    void writeRaw(const QByteArray& bytes)
    {
        QDir().mkpath(folder());
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // The mode is set with chmod because a mode given at creation would be reduced by the umask.
    static void writeFixture(const QString& path, const QByteArray& bytes, mode_t mode)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        ::chmod(QFile::encodeName(path).constData(), mode);
    }
    // Bypasses the store, so the file may hold what a write by the store would change: unsorted,
    // expired or surplus records.
    void writePayload(const HistoryJson::Payload& p) { writeRaw(HistoryJson::encodePayload(p)); }

    // Gives empty bytes for a file that cannot be opened as well as for an empty one.
    QByteArray readRaw(const QString& path) const
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Hidden entries are listed so that a leftover dot file would show, and sorting by name allows
    // comparison with a fixed list.
    QStringList folderEntries() const
    {
        return QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    // lstat describes a link itself and not its target. The mask drops the file type and keeps the
    // permission, setuid, setgid and sticky bits.
    static mode_t modeOf(const QString& path)
    {
        struct stat st {};
        ::lstat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 07777;
    }
};

TEST_F(HistoryStoreTest, RecordsPersistAsExactBytesAndLoadAgain)
{
    auto store = open();
    EXPECT_EQ(store->storageStatus(), HistoryStore::StorageStatus::ready);
    EXPECT_FALSE(QFileInfo::exists(folder())) << "nothing is created before the first write";

    // Each successful write emits changed, but scansChanged needs a different scan list: a scan, a
    // cleanup and a snapshot give counts of 3 and 1.
    QSignalSpy changed(store.get(), &HistoryStore::changed);
    QSignalSpy scansChanged(store.get(), &HistoryStore::scansChanged);
    const ScanSample sample = makeSample(clock.addSecs(-60), {{"a", 10}, {"b", 20}});
    EXPECT_EQ(store->recordScan(sample), sample.id);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(scansChanged.count(), 1);

    CleanupEvent event = makeEvent(clock);
    event.sourceScanID = sample.id;
    EXPECT_TRUE(store->recordCleanup(event));
    EXPECT_TRUE(store->recordDailyDiskSnapshot(true, clock));
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(scansChanged.count(), 1) << "unchanged lists are not announced";

    ASSERT_EQ(store->dailyDiskSnapshots().size(), 1);
    EXPECT_EQ(store->dailyDiskSnapshots().front().reading, *reading);
    EXPECT_EQ(store->dailyDiskSnapshots().front().capturedAt, clock);

    // Comparing the whole file pins the record order and the encoding too. The event is expected
    // just as it was passed in, with sourceScanID still pointing at the sample.
    const QByteArray expected = HistoryJson::encodePayload({QList{sample}, store->dailyDiskSnapshots(), QList{event}});
    EXPECT_EQ(readRaw(file()), expected);
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(folderEntries(), QStringList{"history.json"}) << "no temporary file is left behind";

    auto again = open();
    EXPECT_EQ(again->storageStatus(), HistoryStore::StorageStatus::ready);
    EXPECT_EQ(again->scans(), store->scans());
    EXPECT_EQ(again->dailyDiskSnapshots(), store->dailyDiskSnapshots());
    EXPECT_EQ(again->cleanupEvents(), store->cleanupEvents());
    EXPECT_TRUE(logLines.isEmpty());
}

TEST_F(HistoryStoreTest, LinkToNothingCountsAsNoFile)
{
    QDir().mkpath(folder());
    // The link is a real directory entry, yet opening it fails as it would for an absent file. The
    // store must therefore report ready and not ask for a reset.
    ASSERT_EQ(::symlink("gone.json", QFile::encodeName(file()).constData()), 0);
    auto store = open();
    EXPECT_EQ(store->storageStatus(), HistoryStore::StorageStatus::ready);
    const CleanupEvent event = makeEvent(clock);
    ASSERT_TRUE(store->recordCleanup(event));
    // The write has to replace the link itself; writing through it would create gone.json and
    // leave the link in place.
    EXPECT_TRUE(QFileInfo(file()).isFile() && !QFileInfo(file()).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/gone.json")));
    EXPECT_EQ(open()->cleanupEvents(), QList{event});
}

TEST_F(HistoryStoreTest, ExistingFolderIsMadePrivate)
{
    // Starts from a folder that others can read, so the test covers tightening an existing folder
    // and not just creating a private one.
    QDir().mkpath(folder());
    ::chmod(QFile::encodeName(folder()).constData(), 0755);
    auto store = open();
    ASSERT_TRUE(store->recordCleanup(makeEvent(clock)));
    EXPECT_EQ(modeOf(folder()), 0700u);
}

struct ValidityCase {
    const char* name;
    // A factory instead of a finished sample, so the sample is built when the test runs and not
    // while the table is being registered.
    std::function<ScanSample()> make;
    bool valid;
};

void PrintTo(const ValidityCase& c, std::ostream* os)
{
    *os << c.name;
}

// HistoryStoreTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would add a second Test base.
class HistoryStoreValidity : public HistoryStoreTest, public ::testing::WithParamInterface<ValidityCase> {};

TEST_P(HistoryStoreValidity, InvalidSamplesAreRefusedWithoutWriting)
{
    auto store = open();
    const ScanSample sample = GetParam().make();
    // isValid and recordScan must agree on each row. A refused sample is not a failed write: no
    // file appears, lastWriteFailed stays false and nothing is logged.
    EXPECT_EQ(HistoryStore::isValid(sample), GetParam().valid);
    const auto id = store->recordScan(sample);
    EXPECT_EQ(id.has_value(), GetParam().valid);
    EXPECT_EQ(QFileInfo::exists(file()), GetParam().valid);
    EXPECT_EQ(store->scans().size(), GetParam().valid ? 1 : 0);
    EXPECT_FALSE(store->lastWriteFailed());
    EXPECT_TRUE(logLines.isEmpty());
}

// Replaces the total that makeSample worked out, to get a sample whose total and items can
// disagree.
ScanSample withTotal(ScanSample s, qint64 total)
{
    s.observedBytes = total;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryStoreValidity,
    ::testing::Values(ValidityCase{"noItems", [] { return makeSample(historyEpoch(), {}); }, false},
                      ValidityCase{"negativeTotal",
                                   [] {
                                       return withTotal(makeSample(historyEpoch(), {{"a", 0}}), -1);
                                   },
                                   false},
                      ValidityCase{"negativeItem",
                                   [] {
                                       // The items add up to 0, so the total is consistent and the
                                       // negative item alone makes the sample invalid.
                                       return makeSample(historyEpoch(), {{"a", -5}, {"b", 5}});
                                   },
                                   false},
                      ValidityCase{"repeatedItemID",
                                   [] {
                                       // The bytes add up here, so the repeated id is the sole
                                       // reason for refusal.
                                       return makeSample(historyEpoch(), {{"a", 1}, {"a", 2}});
                                   },
                                   false},
                      ValidityCase{"itemsDoNotAddUp",
                                   [] {
                                       return withTotal(makeSample(historyEpoch(), {{"a", 1}, {"b", 2}}), 4);
                                   },
                                   false},
                      ValidityCase{
                          "sumOverflows",
                          [] {
                              // max + 1 does not fit in a qint64. The total is set to max because
                              // a sum that merely stopped at the limit would match it and let the
                              // sample through.
                              const qint64 max = std::numeric_limits<qint64>::max();
                              return withTotal(makeSample(historyEpoch(), {{"a", max}, {"b", 1}, {"c", 0}}), max);
                          },
                          false},
                      ValidityCase{"sumAtTheLimit",
                                   [] {
                                       const qint64 max = std::numeric_limits<qint64>::max();
                                       // (max - 1) + 1 is exactly max, the largest sum that still
                                       // fits, so the overflow check must not refuse it.
                                       return makeSample(historyEpoch(), {{"a", max - 1}, {"b", 1}});
                                   },
                                   true},
                      ValidityCase{"allZero",
                                   [] {
                                       // Zero is a legal size for items and for the total; having
                                       // no items at all is what makes a sample invalid.
                                       return makeSample(historyEpoch(), {{"a", 0}, {"b", 0}});
                                   },
                                   true},
                      ValidityCase{"withIssues",
                                   [] {
                                       // Incomplete scans are stored as well. Leaving them out of
                                       // comparisons is the task of the queries, not of the store.
                                       return makeSample(historyEpoch(), {{"a", 3}}, "X", false);
                                   },
                                   true}),
    [](const auto& info) { return std::string(info.param.name); });

// The base for most rows of the table below, which alter one point of it. It has two snapshots,
// newest first, so that a row can give them the same id and the plain row shows that file order
// does not matter.
HistoryJson::Payload usablePayload()
{
    HistoryJson::Payload p;
    p.scans = {makeSample(historyEpoch().addSecs(-100), {{"a", 1}})};
    p.dailyDiskSnapshots = {makeSnapshot(historyEpoch().addDays(-1)), makeSnapshot(historyEpoch().addDays(-2))};
    p.cleanupEvents = {makeEvent(historyEpoch().addSecs(-50))};
    return p;
}

struct UnusableCase {
    const char* name;
    std::function<QByteArray()> bytes;
    // False when the store must refuse the file as a whole and wait for a reset.
    bool usable;
};

void PrintTo(const UnusableCase& c, std::ostream* os)
{
    *os << c.name;
}

class HistoryStoreUnusable : public HistoryStoreTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(HistoryStoreUnusable, UnusableFileIsKeptUntilTheUserResets)
{
    const QByteArray original = GetParam().bytes();
    writeRaw(original);
    auto store = open();
    // Usable rows end here. They mark the limit of the rules: an id shared by two different lists
    // is accepted, while one repeated within a list is not.
    if (GetParam().usable) {
        EXPECT_EQ(store->storageStatus(), HistoryStore::StorageStatus::ready);
        return;
    }
    EXPECT_EQ(store->storageStatus(), HistoryStore::StorageStatus::needsReset);
    EXPECT_TRUE(store->scans().isEmpty());
    EXPECT_TRUE(store->dailyDiskSnapshots().isEmpty());
    EXPECT_TRUE(store->cleanupEvents().isEmpty());

    // Until the reset, all three kinds of record are turned away. This too is a refusal and not a
    // failed write, so lastWriteFailed stays false below.
    EXPECT_FALSE(store->recordScan(makeSample(clock, {{"a", 1}})));
    EXPECT_FALSE(store->recordCleanup(makeEvent(clock)));
    EXPECT_FALSE(store->recordDailyDiskSnapshot(true, clock));
    EXPECT_EQ(readRaw(file()), original) << "the file is never overwritten before a reset";
    EXPECT_FALSE(store->lastWriteFailed());

    QSignalSpy status(store.get(), &HistoryStore::storageStatusChanged);
    // The reset moves the file aside under a new name and writes no replacement; the next
    // successful record creates the file again.
    ASSERT_TRUE(store->reset());
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(store->storageStatus(), HistoryStore::StorageStatus::ready);
    EXPECT_FALSE(QFileInfo::exists(file()));
    const QStringList entries = folderEntries();
    ASSERT_EQ(entries.size(), 1);
    // The name carries an upper-case UUID without braces, in groups of 8, 4, 4, 4 and 12 hex
    // digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^history-backup-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.json$"))
                    .match(entries.front())
                    .hasMatch())
        << entries.front().toStdString();
    const QString backup = folder() + u'/' + entries.front();
    EXPECT_EQ(readRaw(backup), original);
    EXPECT_EQ(modeOf(backup), 0600u);

    // The new file must hold this scan alone: nothing from the refused file is carried over, and
    // the backup keeps its bytes after the write.
    const ScanSample fresh = makeSample(clock, {{"a", 1}});
    EXPECT_EQ(store->recordScan(fresh), fresh.id);
    EXPECT_EQ(readRaw(file()), HistoryJson::encodePayload({QList{fresh}, {}, {}}));
    EXPECT_EQ(readRaw(backup), original);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryStoreUnusable,
    ::testing::Values(
        UnusableCase{"schemaVersion2",
                     [] {
                         // The edit works on encoded bytes and needs the encoder to put no space
                         // after the colon. Otherwise replace would find nothing, the file would
                         // load as ready and the row would fail.
                         return HistoryJson::encodePayload(usablePayload())
                             .replace("\"schemaVersion\":1", "\"schemaVersion\":2");
                     },
                     false},
        UnusableCase{"schemaVersionAsText",
                     [] {
                         // The version has to be a JSON number; the text "1" is not converted.
                         return HistoryJson::encodePayload(usablePayload())
                             .replace("\"schemaVersion\":1", "\"schemaVersion\":\"1\"");
                     },
                     false},
        UnusableCase{"noSchemaVersion",
                     [] { return QByteArray(R"({"scans":[],"dailyDiskSnapshots":[],"cleanupEvents":[]})"); }, false},
        UnusableCase{"missingList", [] { return QByteArray(R"({"schemaVersion":1,"scans":[],"cleanupEvents":[]})"); },
                     false},
        UnusableCase{"notJson", [] { return QByteArray("{\"schemaVersion\":1,"); }, false},
        UnusableCase{"empty", [] { return QByteArray(); }, false},
        UnusableCase{"controlCharacterInText",
                     [] { return HistoryJson::encodePayload(usablePayload()).replace("\"1.0.0\"", "\"1.0\t0\""); },
                     false},
        UnusableCase{"sampleDoesNotAddUp",
                     [] {
                         // The total is now one more than the items' sum. One such sample makes
                         // the whole file unusable; it is not dropped on its own while the rest
                         // loads.
                         HistoryJson::Payload p = usablePayload();
                         p.scans.front().observedBytes += 1;
                         return HistoryJson::encodePayload(p);
                     },
                     false},
        UnusableCase{"repeatedSnapshotID",
                     [] {
                         HistoryJson::Payload p = usablePayload();
                         p.dailyDiskSnapshots[1].id = p.dailyDiskSnapshots[0].id;
                         return HistoryJson::encodePayload(p);
                     },
                     false},
        UnusableCase{"repeatedScanID",
                     [] {
                         // The second sample has its own time and items, so nothing but the shared
                         // id can make the file unusable.
                         HistoryJson::Payload p = usablePayload();
                         p.scans.append(makeSample(historyEpoch(), {{"b", 2}}));
                         p.scans[1].id = p.scans[0].id;
                         return HistoryJson::encodePayload(p);
                     },
                     false},
        UnusableCase{"sameIDInTwoLists",
                     [] {
                         HistoryJson::Payload p = usablePayload();
                         p.cleanupEvents[0].id = p.scans[0].id;
                         return HistoryJson::encodePayload(p);
                     },
                     true},
        UnusableCase{"plain", [] { return HistoryJson::encodePayload(usablePayload()); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryStoreTest, RetentionDropsOldRecordsAtTheNextWriteOnly)
{
    // The limit is inclusive: a record exactly retentionMs old stays, and one a single millisecond
    // older goes.
    const QDateTime edge = clock.addMSecs(-retentionMs);
    const QDateTime tooOld = edge.addMSecs(-1);
    HistoryJson::Payload p;
    p.scans = {makeSample(tooOld, {{"a", 1}}), makeSample(edge, {{"a", 2}})};
    p.dailyDiskSnapshots = {makeSnapshot(tooOld), makeSnapshot(edge)};
    p.cleanupEvents = {makeEvent(tooOld), makeEvent(edge)};
    writePayload(p);

    auto store = open();
    EXPECT_EQ(store->scans(), p.scans) << "loading applies no retention";
    EXPECT_EQ(store->dailyDiskSnapshots(), p.dailyDiskSnapshots);

    const CleanupEvent now = makeEvent(clock);
    // Recording a cleanup prunes the scans and snapshots too, since each write puts all three
    // lists in order.
    ASSERT_TRUE(store->recordCleanup(now));
    EXPECT_EQ(store->scans(), QList{p.scans[1]});
    EXPECT_EQ(store->dailyDiskSnapshots(), QList{p.dailyDiskSnapshots[1]});
    EXPECT_EQ(store->cleanupEvents(), (QList{p.cleanupEvents[1], now}));
}

TEST_F(HistoryStoreTest, LoadingKeepsFileOrderAndWritingSortsStably)
{
    HistoryJson::Payload p;
    const ScanSample late = makeSample(clock.addSecs(-10), {{"a", 1}});
    const ScanSample early = makeSample(clock.addSecs(-20), {{"a", 2}});
    const ScanSample tieFirst = makeSample(clock.addSecs(-15), {{"a", 3}});
    const ScanSample tieSecond = makeSample(clock.addSecs(-15), {{"a", 4}});
    p.scans = {late, tieFirst, early, tieSecond};
    writePayload(p);
    auto store = open();
    EXPECT_EQ(store->scans(), p.scans);
    // A write for another list sorts the scans as well. Ages of 10, 15, 20 and 15 seconds become
    // 20, 15, 15, 10, and the two of 15 keep the order they had in the file; an unstable sort
    // could swap them.
    ASSERT_TRUE(store->recordCleanup(makeEvent(clock)));
    EXPECT_EQ(store->scans(), (QList{early, tieFirst, tieSecond, late}));
}

// Each list is capped at its newest records; among equal dates the later ones in the list survive.
TEST_F(HistoryStoreTest, CapsKeepTheNewestRecords)
{
    HistoryJson::Payload p;
    for (int i = 0; i < HistoryStore::maxScans; ++i)
        p.scans.append(makeSample(clock.addSecs(-100), {{"a", i}}));
    // Filled newest first, one second apart, so each event has a date of its own and the expected
    // order after a write is the exact reverse.
    for (int i = 0; i < HistoryStore::maxEvents; ++i)
        p.cleanupEvents.append(makeEvent(clock.addSecs(-100 - i)));
    // Integer division puts three snapshots on each day: i = 0, 1, 2 are one day back, and 3, 4, 5
    // two days back. The current day stays free, otherwise the snapshot recorded at the end would
    // be refused.
    for (int i = 0; i < HistoryStore::maxSnapshots; ++i)
        p.dailyDiskSnapshots.append(makeSnapshot(clock.addDays(-1 - i / 3)));
    writePayload(p);
    auto store = open();
    ASSERT_EQ(store->scans().size(), HistoryStore::maxScans);

    // The 201st sample shares the others' date and comes last, so the first one stored goes.
    const ScanSample extra = makeSample(clock.addSecs(-100), {{"a", 999}});
    ASSERT_EQ(store->recordScan(extra), extra.id);
    QList<ScanSample> expectedScans = p.scans.mid(1);
    expectedScans.append(extra);
    EXPECT_EQ(store->scans(), expectedScans);

    // A sample older than all kept ones is written and immediately capped away.
    const ScanSample oldest = makeSample(clock.addSecs(-500), {{"a", 7}});
    // The returned id means that the write succeeded, not that the sample was kept.
    EXPECT_EQ(store->recordScan(oldest), oldest.id);
    EXPECT_EQ(store->scans(), expectedScans);

    ASSERT_EQ(store->cleanupEvents().size(), HistoryStore::maxEvents);
    QList<CleanupEvent> events = p.cleanupEvents;
    std::reverse(events.begin(), events.end());  // the write orders them by date
    const CleanupEvent newest = makeEvent(clock);
    ASSERT_TRUE(store->recordCleanup(newest));
    // After the reversal the oldest event is at the front, and it is the one that makes room for
    // the newest.
    events.removeFirst();
    events.append(newest);
    EXPECT_EQ(store->cleanupEvents(), events);

    ASSERT_TRUE(store->recordDailyDiskSnapshot(true, clock));
    ASSERT_EQ(store->dailyDiskSnapshots().size(), HistoryStore::maxSnapshots);
    EXPECT_EQ(store->dailyDiskSnapshots().back().capturedAt, clock);
    // The last snapshot filled in has the oldest date. As later entries win among equal dates, it
    // is the one to go just when it is alone on its day, that is, when maxSnapshots leaves a
    // remainder of 1 on division by 3.
    EXPECT_FALSE(store->dailyDiskSnapshots().contains(p.dailyDiskSnapshots.back()));
}

TEST_F(HistoryStoreTest, DailyReadingOncePerCalendarDay)
{
    zone = QTimeZone(2 * 3600);  // the day turns at 22:00 UTC
    // This is 23:59:59 on the 14th in the zone above. One second later the local date is the 15th
    // although the UTC date is still the 14th, so a check by UTC day would refuse the second
    // reading.
    const QDateTime lateEvening = QDateTime(QDate(2023, 11, 14), QTime(21, 59, 59), Qt::UTC);
    clock = lateEvening;
    auto store = open();

    EXPECT_FALSE(store->recordDailyDiskSnapshot(false, lateEvening)) << "switched off";
    EXPECT_FALSE(QFileInfo::exists(file()));

    EXPECT_TRUE(store->recordDailyDiskSnapshot(true, lateEvening));
    EXPECT_FALSE(store->recordDailyDiskSnapshot(true, lateEvening.addSecs(-12 * 3600))) << "same local day";
    const QDateTime justAfterMidnight = lateEvening.addSecs(1);
    EXPECT_TRUE(store->recordDailyDiskSnapshot(true, justAfterMidnight));
    EXPECT_FALSE(store->recordDailyDiskSnapshot(true, justAfterMidnight.addSecs(3600)));
    // Every stored reading counts, not only the newest.
    EXPECT_FALSE(store->recordDailyDiskSnapshot(true, lateEvening.addSecs(-3600)));
    ASSERT_EQ(store->dailyDiskSnapshots().size(), 2);
    EXPECT_NE(store->dailyDiskSnapshots()[0].id, store->dailyDiskSnapshots()[1].id);

    // The open store sees this through its callback. The call below asks for a new local day, so
    // the missing reading is the sole reason for refusal, and it does not count as a failed write.
    reading.reset();
    EXPECT_FALSE(store->recordDailyDiskSnapshot(true, justAfterMidnight.addDays(1))) << "no figures to read";
    EXPECT_EQ(store->dailyDiskSnapshots().size(), 2);
    EXPECT_FALSE(store->lastWriteFailed());
}

TEST_F(HistoryStoreTest, DailyReadingSettingIsOffWhenAbsent)
{
    MemoryDefaults defaults;
    EXPECT_FALSE(HistoryStore::dailyDiskSnapshotEnabled(defaults));
    defaults.set(QStringLiteral("history.dailyDiskSnapshotEnabled"), true);
    EXPECT_TRUE(HistoryStore::dailyDiskSnapshotEnabled(defaults));
    defaults.set(QStringLiteral("history.dailyDiskSnapshotEnabled"), false);
    EXPECT_FALSE(HistoryStore::dailyDiskSnapshotEnabled(defaults));
}

TEST_F(HistoryStoreTest, FailedWriteKeepsListsAndIsReported)
{
    QDir().mkpath(dir.path());
    // A regular file under the folder's name makes creating the folder fail for every user, root
    // included, which removing permissions would not.
    QFile blocker(folder());  // a file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    auto store = open();
    QSignalSpy failedChanged(store.get(), &HistoryStore::lastWriteFailedChanged);
    EXPECT_FALSE(store->recordScan(makeSample(clock, {{"a", 1}})));
    EXPECT_FALSE(store->recordCleanup(makeEvent(clock)));
    EXPECT_FALSE(store->recordDailyDiskSnapshot(true, clock));
    EXPECT_TRUE(store->scans().isEmpty());
    EXPECT_TRUE(store->cleanupEvents().isEmpty());
    EXPECT_TRUE(store->dailyDiskSnapshots().isEmpty());
    EXPECT_TRUE(store->lastWriteFailed());
    // Three failures give three log lines but one signal, because the flag changes just once, from
    // false to true.
    EXPECT_EQ(failedChanged.count(), 1);
    EXPECT_EQ(logLines, QStringList(3, QStringLiteral("history history.write.failed")));

    // The same store must recover once the path is free: the next write creates the folder, clears
    // the flag and stores the sample.
    ASSERT_TRUE(QFile::remove(folder()));
    const ScanSample sample = makeSample(clock, {{"a", 1}});
    EXPECT_EQ(store->recordScan(sample), sample.id);
    EXPECT_FALSE(store->lastWriteFailed());
    EXPECT_EQ(store->scans(), QList{sample});
}

TEST_F(HistoryStoreTest, ResetOfAMissingOrUsableFile)
{
    // Covers the two resets that leave no backup: with no file at all, and with a file whose
    // content the store could read.
    auto store = open();
    EXPECT_TRUE(store->reset());
    EXPECT_FALSE(QFileInfo::exists(folder())) << "a reset without a file touches nothing";

    ASSERT_TRUE(store->recordCleanup(makeEvent(clock)));
    ASSERT_TRUE(store->reset());
    EXPECT_TRUE(store->cleanupEvents().isEmpty());
    EXPECT_TRUE(folderEntries().isEmpty()) << "a usable file is deleted, not backed up";
}

TEST_F(HistoryStoreTest, FailedResetChangesNothing)
{
    auto store = open();
    const CleanupEvent event = makeEvent(clock);
    ASSERT_TRUE(store->recordCleanup(event));
    // A non-empty folder in the file's place cannot be unlinked.
    ASSERT_TRUE(QFile::remove(file()));
    ASSERT_TRUE(QDir().mkpath(file() + QStringLiteral("/inside")));

    EXPECT_FALSE(store->reset());
    // The lists may be emptied only once the file is gone. Emptying them first would lose the
    // event from memory although the reset reported failure.
    EXPECT_EQ(store->cleanupEvents(), QList{event});
    EXPECT_TRUE(store->lastWriteFailed());
    EXPECT_EQ(logLines, QStringList{QStringLiteral("history history.reset.failed")});
}

TEST_F(HistoryStoreTest, ClearAllRemovesBackupsAndTheFileOnly)
{
    // Broken content puts the store into needsReset, which shows that clearAll works in that state
    // and brings it back to ready.
    writeRaw("{broken");
    // Just the names that begin with history-backup- and end in .json, in that exact case, are
    // backups: A and B go, while .JSON and .json.bak stay, as do the temporary file and the
    // operation log.
    for (const char* name : {"history-backup-B.json", "history-backup-A.json", "history-backup-1.JSON",
                             "history.json.tmp", "operation-log.jsonl", "history-backup-x.json.bak"}) {
        QFile f(folder() + u'/' + QString::fromLatin1(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto store = open();
    ASSERT_EQ(store->storageStatus(), HistoryStore::StorageStatus::needsReset);
    ASSERT_TRUE(store->clearAll());
    EXPECT_EQ(store->storageStatus(), HistoryStore::StorageStatus::ready);
    EXPECT_EQ(folderEntries(), (QStringList{"history-backup-1.JSON", "history-backup-x.json.bak", "history.json.tmp",
                                            "operation-log.jsonl"}));
    EXPECT_TRUE(logLines.isEmpty());

    QDir(folder()).removeRecursively();
    EXPECT_TRUE(store->clearAll()) << "nothing to erase is no failure";
}

TEST_F(HistoryStoreTest, FailedClearAllKeepsTheHistory)
{
    auto store = open();
    const CleanupEvent event = makeEvent(clock);
    ASSERT_TRUE(store->recordCleanup(event));
    {
        QFile f(folder() + QStringLiteral("/history-backup-A.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Swapping the file for a non-empty folder after the event was recorded makes the deletion
    // fail while the store still holds the event in memory.
    ASSERT_TRUE(QFile::remove(file()));
    ASSERT_TRUE(QDir().mkpath(file() + QStringLiteral("/inside")));

    EXPECT_FALSE(store->clearAll());
    EXPECT_EQ(store->cleanupEvents(), QList{event});
    EXPECT_TRUE(store->lastWriteFailed());
    EXPECT_EQ(logLines, QStringList{QStringLiteral("history history.clear.failed")});
    EXPECT_FALSE(QFileInfo::exists(folder() + QStringLiteral("/history-backup-A.json")))
        << "backups deleted before the failure stay deleted";
}

// Whatever sits at the file's place, the store answers at once, needs a reset, and the reset moves that
// entry aside as it is: a link's target and a folder keep their modes, only a regular file becomes 0600.
TEST_F(HistoryStoreTest, BadEntryAtTheFilesPlaceIsSetAsideUntouched)
{
    // Lies outside the store's folder, so clearing that folder between cases does not remove it.
    const QString decoy = dir.path() + QStringLiteral("/decoy.json");
    const QByteArray decoyBytes("someone else's file");
    const struct {
        const char* name;
        std::function<void(const QByteArray& at)> make;
        mode_t type;
        // Permission bits expected on the backup entry itself. The umask reduces the modes given
        // to mkfifo and mkdir, so 0644 and 0755 assume one like 022; a symbolic link reports 0777
        // on Linux.
        mode_t backupMode;
    } cases[] = {
        {"fifo", [](const QByteArray& at) { ASSERT_EQ(::mkfifo(at.constData(), 0644), 0); }, S_IFIFO, 0644},
        {"link to /dev/zero", [](const QByteArray& at) { ASSERT_EQ(::symlink("/dev/zero", at.constData()), 0); },
         S_IFLNK, 0777},
        {"65 MiB file",
         [](const QByteArray& at) {
             const int fd = ::open(at.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             ASSERT_GE(fd, 0);
             // Extending an empty file this way gives 68157440 zero bytes that take up almost no
             // disk space.
             ASSERT_EQ(::ftruncate(fd, 65LL * 1024 * 1024), 0);
             ::close(fd);
         },
         S_IFREG, 0600},
        {"folder",
         [](const QByteArray& at) {
             ASSERT_EQ(::mkdir(at.constData(), 0755), 0);
             // The inner folder makes the entry non-empty and later proves that it was moved
             // whole.
             ASSERT_EQ(::mkdir((at + "/inside").constData(), 0700), 0);
         },
         S_IFDIR, 0755},
        {"link to a decoy",
         [&](const QByteArray& at) { ASSERT_EQ(::symlink(QFile::encodeName(decoy), at.constData()), 0); }, S_IFLNK,
         0777},
    };
    // stat follows links, so this describes the target. Mode and inode together reveal a changed
    // or replaced /dev/zero.
    const auto statOf = [](const QString& path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return std::pair{st.st_mode, st.st_ino};
    };
    const auto devZero = statOf(QStringLiteral("/dev/zero"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's backup and new history file, so that the single entry
        // expected after the reset can only come from this case.
        QDir(folder()).removeRecursively();
        ASSERT_TRUE(AppPaths::privateFolder(folder()));
        writeFixture(decoy, decoyBytes, 0644);
        c.make(QFile::encodeName(file()));
        // A fatal assertion inside make returns from that lambda alone, so the test has to stop
        // here itself.
        if (::testing::Test::HasFatalFailure())
            return;

        // Opening a FIFO for reading can block until a writer comes, and reading /dev/zero never
        // reaches an end. Loading on another thread with a time limit turns such a hang into a
        // reported failure.
        auto loading = std::async(std::launch::async, [this] { return open(); });
        if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the store did not answer";
            // Opening the write end frees a reader stuck on the FIFO; without it loading.get()
            // would wait for ever. O_NONBLOCK makes this call return at once, with an error if
            // nobody is reading, hence the check of fd.
            const int fd = ::open(QFile::encodeName(file()).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        auto store = loading.get();
        EXPECT_EQ(store->storageStatus(), HistoryStore::StorageStatus::needsReset);
        EXPECT_TRUE(store->cleanupEvents().isEmpty());

        ASSERT_TRUE(store->reset());
        struct stat st {};
        // lstat must find nothing. A check that follows links could miss a dangling link left
        // behind.
        EXPECT_NE(::lstat(QFile::encodeName(file()).constData(), &st), 0);
        // folderEntries() is not enough here: Qt lists FIFOs and links to devices only with
        // QDir::System.
        const QStringList entries =
            QDir(folder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        ASSERT_EQ(entries.size(), 1);
        ASSERT_TRUE(entries.front().startsWith(QStringLiteral("history-backup-")));
        const QString backup = folder() + u'/' + entries.front();
        ASSERT_EQ(::lstat(QFile::encodeName(backup).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type);
        EXPECT_EQ(st.st_mode & 07777, c.backupMode);
        if (c.type == S_IFDIR) {
            EXPECT_TRUE(QFileInfo(backup + QStringLiteral("/inside")).isDir());
        }

        // Had the reset followed the link, the decoy would show it, for instance by a mode of 0600
        // instead of 0644.
        EXPECT_EQ(readRaw(decoy), decoyBytes);
        EXPECT_EQ(modeOf(decoy), 0644u);
        EXPECT_EQ(statOf(QStringLiteral("/dev/zero")), devZero);
        EXPECT_EQ(modeOf(folder()), 0700u);

        const ScanSample fresh = makeSample(clock, {{"a", 1}});
        EXPECT_EQ(store->recordScan(fresh), fresh.id);
        // The new history must be a regular file of its own; a write through the old link would
        // have changed the decoy.
        EXPECT_TRUE(QFileInfo(file()).isFile() && !QFileInfo(file()).isSymLink());
        EXPECT_EQ(readRaw(decoy), decoyBytes);
    }
}

TEST(HistoryStoreDefaults, ReadsTheHomeVolumeAndLogsToTheOperationLog)
{
    // Declared before the store so that the default path resolves inside it, and destroyed after
    // the store.
    TempHome home;
    HistoryStore store;
    EXPECT_TRUE(store.filePath().startsWith(home.home())) << store.filePath().toStdString();
    EXPECT_TRUE(store.filePath().endsWith(QStringLiteral("/Tarnwick/history.json")));
    ASSERT_TRUE(store.recordDailyDiskSnapshot(true, QDateTime::currentDateTimeUtc()));
    const HistoryDiskReading reading = store.dailyDiskSnapshots().front().reading;
    // The figures come from a real volume, so the test can check how they relate but not their
    // exact values.
    EXPECT_GT(reading.totalBytes, 0);
    EXPECT_GE(reading.importantUsageBytes, reading.availableBytes);

    // A file in the folder's place makes the next write fail.
    const QString folder = QFileInfo(store.filePath()).absolutePath();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(store.recordCleanup(makeEvent(QDateTime::currentDateTimeUtc())));
    // A store with default options logs here, whereas stores opened by the fixture send their
    // lines to logLines.
    ASSERT_FALSE(OperationLog::shared().entries().isEmpty());
    EXPECT_EQ(OperationLog::shared().entries().front().category, QStringLiteral("history"));
    EXPECT_EQ(OperationLog::shared().entries().front().message, QStringLiteral("history.write.failed"));
}

}  // namespace
}  // namespace tarnwick
