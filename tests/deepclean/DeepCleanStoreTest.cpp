/*
 * Drives the large-file and duplicate parts of DeepCleanStore, mostly with scans that block until
 * the test supplies their result. A scan started by the store runs on a worker, records its
 * arguments in HeldScans and waits there; the test picks up that call, inspects its flag, reports
 * progress or sets a result, then lets the event loop bring it to the store. Moves go to a
 * recycler that notes each request and refuses chosen paths, while the files themselves are real,
 * so checks against the disk have something to look at. The last test uses the real scanners and
 * the real Trash instead.
 */
#include "QtPrinters.h"
#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "deepclean/DeepCleanStore.h"
#include "platform/home/Defaults.h"
#include "platform/fs/FileIdentity.h"
#include "platform/fs/Recycler.h"
#include "platform/system/Workers.h"
#include "support/TempHome.h"
#include "support/TrashCli.h"

#include <QCoreApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>

using namespace tarnwick;
using namespace std::chrono;
using Item = LargeFileScanner::Item;
using DuplicateScanner::FileItem;
using DuplicateScanner::Group;

namespace {

// The identity and mount a scan records for the file at the item's path.
template <typename Recorded>
Recorded recorded(Recorded item)
{
    // Works for large-file items and duplicate copies alike, as both have path, identity and
    // mountId. If the file cannot be read, the fields keep the values they came with. The identity
    // has to be taken after the file is written, since it describes the file that is there now.
    const QByteArray native = QFile::encodeName(item.path);
    if (const auto identity = fileIdentityOfPath(item.path))
        item.identity = *identity;
    if (const auto mount = mountIdAt(AT_FDCWD, native.constData()))
        item.mountId = *mount;
    return item;
}

// Records every write, so "nothing was stored" can be told from "the same value was stored again".
class RecordingDefaults final : public Defaults {
public:
    // Tests that seed or clear a value go through memory directly, which leaves writes untouched;
    // only what comes through set() is counted.
    QVariant object(const QString& key) const override { return memory.object(key); }
    void set(const QString& key, const QVariant& value) override
    {
        writes << key;
        memory.set(key, value);
    }
    void remove(const QString& key) override { memory.remove(key); }
    MemoryDefaults memory;
    QStringList writes;
};

class RecordingRecycler final : public Recycler {
public:
    std::expected<void, RecycleError> trashOne(const QString& path) override
    {
        // Noted before the refusal, so asked lists each path that reached the recycler, whether it
        // was moved or not.
        asked << path;
        if (const auto refused = failing.constFind(path); refused != failing.constEnd())
            return std::unexpected(refused.value());
        // Deletes the file instead of moving it, so a second attempt on the same path would find
        // nothing there.
        QFile::remove(path);
        return {};
    }
    QStringList asked;
    QHash<QString, RecycleError> failing;  // by path, why the Trash refuses it
};

// Scans that block until the test hands them their result.
template <typename Result>
class HeldScans {
public:
    // The arguments of one scan and the promise it waits on. The flag is a pointer to the one the
    // store passed, not a copy, so a test sees a cancellation made after the scan began. Fields
    // that a kind of scan has no argument for stay empty.
    struct Call {
        qint64 minSize = 0;
        std::optional<int> olderThanDays;
        QStringList roots;
        system_clock::time_point now;
        std::function<void(int)> progress;
        const CancellationFlag* flag = nullptr;
        std::promise<Result> result;
    };

    // Runs on the worker. The lock covers the list of calls, not what is inside a call; the
    // notification wakes a test that is waiting for this one.
    std::shared_ptr<Call> enter(std::shared_ptr<Call> call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        changed_.notify_all();
        return call;
    }

    // Index counts arrivals from the start of the test, beginning at 0. Waits up to five seconds
    // and then gives null, so callers check the pointer and a scan that never starts fails the
    // test instead of hanging it.
    std::shared_ptr<Call> call(std::size_t index)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return calls_.size() > index; });
        return calls_.size() > index ? calls_[index] : nullptr;
    }

    std::size_t count()
    {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

    // Calls stay in the list after they are answered, and a promise takes just one value: a second
    // set_value throws future_error. Swallowing it lets this run repeatedly and over calls the
    // test has already answered.
    void releaseAll()
    {
        std::lock_guard lock(mutex_);
        for (auto& call : calls_) {
            try {
                call->result.set_value({});
            } catch (const std::future_error&) {
            }
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Call>> calls_;
};

class DeepCleanStoreTest : public ::testing::Test {
protected:
    test::TempHome home;
    RecordingDefaults defaults;
    RecordingRecycler recycler;
    HeldScans<QList<Item>> largeScans;
    HeldScans<DuplicateScanner::Result> duplicateScans;
    // A fixed time, so that a test can compare the time handed to the scan exactly.
    const system_clock::time_point now = sys_days{2026y / 3 / 1};

    void SetUp() override { LanguageStore::shared().setSelectedLanguage(QStringLiteral("en")); }

    void TearDown() override
    {
        // A scan may be queued and only enter after a release: release until the pool is idle.
        do {
            // Workers blocked on a promise would keep the pool busy for good; waitForDone gives up
            // after 50 ms so that the loop can answer scans that have entered since.
            largeScans.releaseAll();
            duplicateScans.releaseAll();
        } while (!Workers::waitForDone(std::chrono::milliseconds(50)));
        // Finished scans may have left deliveries queued for this thread; they are handled while
        // the fixture's members still exist.
        QCoreApplication::processEvents();
    }

    std::unique_ptr<DeepCleanStore> makeStore()
    {
        DeepCleanStore::Dependencies deps;
        deps.largeFileScan = [this](qint64 minSize, std::optional<int> older, int limit, const QStringList& roots,
                                    const CancellationFlag& flag, const std::function<void(int)>& progress,
                                    system_clock::time_point at) {
            EXPECT_EQ(limit, 300);
            auto call = std::make_shared<HeldScans<QList<Item>>::Call>();
            *call = {minSize, older, roots, at, progress, &flag, {}};
            // Taken before the call is published. Once enter() has run, the test thread may set
            // the result, and by then the worker already holds the future it will wait on.
            auto result = call->result.get_future();
            largeScans.enter(call);
            return result.get();
        };
        deps.duplicateScan = [this](qint64 minSize, const QStringList& roots, int maxFiles, int maxGroups,
                                    const CancellationFlag& flag, const std::function<void(int)>& progress) {
            // The store passes these limits unchanged for each duplicate scan; the large-file
            // threshold does not affect them.
            EXPECT_EQ(minSize, 10'000'000);
            EXPECT_EQ(maxFiles, 200'000);
            EXPECT_EQ(maxGroups, 200);
            auto call = std::make_shared<HeldScans<DuplicateScanner::Result>::Call>();
            *call = {minSize, std::nullopt, roots, {}, progress, &flag, {}};
            auto result = call->result.get_future();
            duplicateScans.enter(call);
            return result.get();
        };
        deps.recycler = &recycler;
        deps.defaults = &defaults;
        deps.home = home.home();
        deps.clock = [this] { return now; };
        return std::make_unique<DeepCleanStore>(std::move(deps));
    }

    // A store whose large-file scan found files of these names.
    std::unique_ptr<DeepCleanStore> storeWithLargeFiles(const QStringList& names)
    {
        // Takes call 0, so this works only as the first large-file scan of a test. Without a call
        // no result is set, and the wait below then fails as well.
        auto store = makeStore();
        store->largeFilesFlow().scan();
        const auto call = largeScans.call(0);
        EXPECT_TRUE(call);
        if (call)
            call->result.set_value(items(names));
        EXPECT_TRUE(QTest::qWaitFor([&] { return store->state().largeFiles.hasScanned; }, 5000));
        return store;
    }

    // Lets queued deliveries from finished scans reach the store.
    void settle()
    {
        QTest::qWait(20);
        QCoreApplication::processEvents();
    }

    // Listed items of files made for them, with the identity a scan records.
    QList<Item> items(const QStringList& names)
    {
        QList<Item> list;
        // Sizes are invented and fall by one byte per name: a gets 5,000,000,000, b 4,999,999,999,
        // c 4,999,999,998. They do not match the small files on disk, yet such items can still be
        // trashed, so size is not what decides for large files here.
        qint64 size = 5'000'000'000;
        for (const QString& name : names) {
            list << recorded(Item{home.writeFile(name), size, size, sys_seconds{}});
            --size;
        }
        return list;
    }

    FileItem copy(const QString& relative, const QByteArray& content)
    {
        const QString path = home.writeFile(relative, content);
        // Size and modification time come from the file itself, down to the nanosecond, because a
        // copy whose time or size differs later is treated as changed.
        struct stat st;
        ::lstat(QFile::encodeName(path).constData(), &st);
        return recorded(
            FileItem{path, qint64(st.st_size),
                     DuplicateScanner::FileTime(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec))});
    }
};

TEST_F(DeepCleanStoreTest, StoredThresholdCountsOnlyAsOneOfTheOfferedValues)
{
    // The value as a settings file written by an earlier run gives it back.
    const auto keptBySettingsFile = [this](qint64 value) {
        // One object writes and another reads, so the value makes the trip through the file and
        // comes back in whatever type the file format gives it.
        const QString file = home.path(QStringLiteral(".config/Tarnwick/kept.conf"));
        SettingsDefaults(file).set(DeepCleanLargeFilesFlow::minSizeKey, QVariant::fromValue(value));
        return SettingsDefaults(file).object(DeepCleanLargeFilesFlow::minSizeKey);
    };
    struct Case {
        const char* name;
        QVariant stored;
        qint64 expected;
        bool scans;
    };
    // A scan is expected only where the stored value is offered and differs from the default of
    // 1,000,000,000. Digits as text count, as a settings file may return them that way;
    // 500,000,000.5 does not, although it is next to an offered value.
    const Case cases[] = {
        {"nothing stored", QVariant(), 1'000'000'000, false},
        {"500 MB", QVariant::fromValue<qint64>(500'000'000), 500'000'000, true},
        {"10 GB", QVariant::fromValue<qint64>(10'000'000'000), 10'000'000'000, true},
        {"the default", QVariant::fromValue<qint64>(1'000'000'000), 1'000'000'000, false},
        {"as the settings file keeps it", keptBySettingsFile(50'000'000), 50'000'000, true},
        {"digits as text", QVariant(QStringLiteral("50000000")), 50'000'000, true},
        {"not offered", QVariant::fromValue<qint64>(123), 1'000'000'000, false},
        {"text", QVariant(QStringLiteral("500000000 bytes")), 1'000'000'000, false},
        {"fraction", QVariant(500'000'000.5), 1'000'000'000, false},
        {"flag", QVariant(true), 1'000'000'000, false},
    };
    for (const Case& c : cases) {
        defaults.memory.remove(DeepCleanLargeFilesFlow::minSizeKey);
        if (c.stored.isValid())
            defaults.memory.set(DeepCleanLargeFilesFlow::minSizeKey, c.stored);
        defaults.writes.clear();
        // Scans of earlier cases stay blocked in the list. Each scanning case waits for its own
        // call before going on, so the count taken here is the index of the next one.
        const std::size_t before = largeScans.count();
        auto store = makeStore();
        EXPECT_EQ(store->state().largeFiles.minSizeBytes, c.expected) << c.name;
        EXPECT_EQ(store->state().largeFiles.isScanning, c.scans) << c.name;
        // Taking over a stored threshold writes it again, which is why a scanning case has one
        // write; falling back to the default writes nothing, even over an unusable value.
        EXPECT_EQ(defaults.writes.size(), c.scans ? 1 : 0) << c.name;
        if (c.scans) {
            const auto call = largeScans.call(before);
            ASSERT_TRUE(call) << c.name;
            EXPECT_EQ(call->minSize, c.expected) << c.name;
            EXPECT_EQ(defaults.memory.integer(DeepCleanLargeFilesFlow::minSizeKey), c.expected) << c.name;
        }
    }
}

TEST_F(DeepCleanStoreTest, SettersRescanOnlyOnChange)
{
    auto store = makeStore();
    // Both values are the ones a new store already has, so neither a scan nor a write may follow.
    store->largeFilesFlow().setMinSizeBytes(1'000'000'000);
    store->largeFilesFlow().setOlderThanDays(0);
    settle();
    EXPECT_EQ(largeScans.count(), 0u);
    EXPECT_TRUE(defaults.writes.isEmpty());

    store->largeFilesFlow().setOlderThanDays(30);
    auto call = largeScans.call(0);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->olderThanDays, 30);
    EXPECT_EQ(call->now, now);
    EXPECT_EQ(call->roots, LargeFileScanner::defaultRoots(home.home()));
    EXPECT_TRUE(defaults.writes.isEmpty());  // the age filter is not kept

    store->largeFilesFlow().setOlderThanDays(0);
    call = largeScans.call(1);
    ASSERT_TRUE(call);
    // Zero days is how the setter says "no age filter"; the scanner receives it as nullopt, not as
    // 0.
    EXPECT_EQ(call->olderThanDays, std::nullopt);
    // Each scan has a flag of its own. With a shared one, cancelling the replaced scan would stop
    // its successor too.
    EXPECT_TRUE(call->flag != largeScans.call(0)->flag);
    EXPECT_TRUE(largeScans.call(0)->flag->isCancelled());

    store->largeFilesFlow().setMinSizeBytes(2'000'000'000);
    call = largeScans.call(2);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->minSize, 2'000'000'000);
    EXPECT_EQ(defaults.writes, QStringList{DeepCleanLargeFilesFlow::minSizeKey});
}

TEST_F(DeepCleanStoreTest, ReplacedOrCancelledScansDeliverNothing)
{
    auto store = makeStore();
    store->largeFilesFlow().scan();
    // The second scan replaces the first while that one is still blocked; only its flag is
    // cancelled.
    store->largeFilesFlow().scan();
    auto first = largeScans.call(0), second = largeScans.call(1);
    ASSERT_TRUE(first && second);
    if (!first->flag->isCancelled())  // the two may reach the scanner in either order
        std::swap(first, second);
    ASSERT_TRUE(first->flag->isCancelled());
    ASSERT_FALSE(second->flag->isCancelled());
    second->progress(4);
    // Sent after the 4, so a progress that still reads 4 shows that the replaced scan's report was
    // dropped and not merely overtaken.
    first->progress(9);
    second->result.set_value(items({"b"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->state().largeFiles.hasScanned; }, 5000));
    EXPECT_EQ(store->state().largeFiles.progress, 4);
    // The stale result comes in after the good one, the order in which it would overwrite the list
    // if it were let through.
    first->result.set_value(items({"stale"}));
    Workers::waitForDone();
    settle();
    ASSERT_EQ(store->state().largeFiles.items.size(), 1);
    EXPECT_EQ(store->state().largeFiles.items[0].path, home.path("b"));
    EXPECT_FALSE(store->state().largeFiles.isScanning);

    // Cancelling: the list stays empty and nothing counts as scanned, whatever arrives later.
    store->duplicatesFlow().scan();
    const auto duplicates = duplicateScans.call(0);
    ASSERT_TRUE(duplicates);
    EXPECT_EQ(duplicates->roots, DuplicateScanner::defaultRoots(home.home()));
    store->largeFilesFlow().scan();
    const auto third = largeScans.call(2);
    ASSERT_TRUE(third);
    // Starting a scan empties the list at once: b was listed until now, and no new result has been
    // set.
    EXPECT_TRUE(store->state().largeFiles.items.isEmpty());
    store->cancelAll();
    EXPECT_FALSE(store->state().largeFiles.isScanning);
    EXPECT_FALSE(store->state().duplicates.isScanning);
    EXPECT_TRUE(third->flag->isCancelled());
    EXPECT_TRUE(duplicates->flag->isCancelled());
    // Progress and results are both sent after the cancellation. Progress must still read 0 at the
    // end, not 3.
    third->progress(3);
    third->result.set_value(items({"late"}));
    duplicates->result.set_value({{Group{QStringLiteral("h"), 1, {}}}, true});
    Workers::waitForDone();
    settle();
    EXPECT_TRUE(store->state().largeFiles.items.isEmpty());
    EXPECT_FALSE(store->state().largeFiles.hasScanned);
    EXPECT_EQ(store->state().largeFiles.progress, 0);
    EXPECT_TRUE(store->state().duplicates.groups.isEmpty());
    EXPECT_FALSE(store->state().duplicates.hasScanned);
}

TEST_F(DeepCleanStoreTest, ClosingTheWindowLeavesTheScanRunningAndDropsItsResult)
{
    auto store = makeStore();
    store->duplicatesFlow().scan();
    const auto call = duplicateScans.call(0);
    ASSERT_TRUE(call);
    store.reset();
    // Destroying the store is not cancelAll(): the flag stays clear and the scan may run to its
    // end with nobody to receive the result.
    EXPECT_FALSE(call->flag->isCancelled());
    call->progress(5);  // reaches a destroyed store only through its guard (ASan would tell)
    call->result.set_value({{Group{QStringLiteral("h"), 1, {}}}, false});
    Workers::waitForDone();
    settle();
    EXPECT_FALSE(call->flag->isCancelled());
}

TEST_F(DeepCleanStoreTest, TrashingLargeFilesCountsFailuresAndKeepsThemSelected)
{
    auto store = storeWithLargeFiles({"a", "b", "c", "d"});
    ASSERT_TRUE(store->state().largeFiles.hasScanned);
    EXPECT_FALSE(store->state().largeFiles.allSelected());
    store->largeFilesFlow().selectAll(true);
    EXPECT_TRUE(store->state().largeFiles.allSelected());
    store->largeFilesFlow().toggle(store->state().largeFiles.items[3]);  // d stays unselected
    // The sum of a, b and c; d was toggled off again.
    EXPECT_EQ(store->state().largeFiles.selectedBytes(), 5'000'000'000 + 4'999'999'999 + 4'999'999'998);
    recycler.failing.insert(home.path("b"), QStringLiteral("refused"));

    store->largeFilesFlow().trashSelected();
    // The recycler is asked in list order, and a refusal of b does not keep c from being tried.
    EXPECT_EQ(recycler.asked, QStringList({home.path("a"), home.path("b"), home.path("c")}));
    QStringList left;
    for (const auto& item : store->state().largeFiles.items)
        left << item.path;
    // What was moved leaves the list. b stays because it was refused, d because it was not
    // selected.
    EXPECT_EQ(left, QStringList({home.path("b"), home.path("d")}));
    EXPECT_EQ(store->state().largeFiles.selectedPaths, QSet<QString>{home.path("b")});
    EXPECT_EQ(store->state().messages.error, QStringLiteral("1 file could not be moved to the Trash.\nb: refused"));
    // a and c did move, but once there is a failure the error stands alone, without a success
    // message.
    EXPECT_EQ(store->state().messages.transfer, std::nullopt);

    recycler.failing.clear();
    // Only the refused b is still selected, so trying again needs no new selection; success also
    // clears the earlier error.
    store->largeFilesFlow().trashSelected();
    EXPECT_EQ(store->state().messages.transfer, QStringLiteral("Moved 1 file to the Trash."));
    EXPECT_EQ(store->state().messages.error, std::nullopt);

    // A tab change clears the messages but no selection; the same tab clears nothing.
    store->largeFilesFlow().toggle(store->state().largeFiles.items[0]);
    // largeFiles is the tab a new store starts on, so this call changes nothing and the message
    // survives.
    store->setTab(DeepCleanStore::Tab::largeFiles);
    EXPECT_TRUE(store->state().messages.transfer);
    store->setTab(DeepCleanStore::Tab::duplicates);
    EXPECT_EQ(store->state().messages.transfer, std::nullopt);
    EXPECT_EQ(store->state().largeFiles.selectedPaths, QSet<QString>{home.path("d")});

    // allLargeFilesSelected is false for an empty list with an empty selection.
    store->largeFilesFlow().scan();
    EXPECT_FALSE(store->state().largeFiles.allSelected());
}

// When three of four large files are refused, the message names each with why: the Trash's own refusal in
// the UI language where it has words for it, the system's text otherwise, and a file gone since the scan.
TEST_F(DeepCleanStoreTest, RefusedLargeFilesAreNamedWithTheirCauses)
{
    auto store = storeWithLargeFiles({"a", "b", "c", "d"});
    ASSERT_TRUE(store->state().largeFiles.hasScanned);
    store->largeFilesFlow().selectAll(true);
    // Three different causes: plain system text that is passed on as it is, a refusal the
    // interface has its own words for, and a file that no longer exists when the move is checked.
    recycler.failing.insert(home.path("b"), QStringLiteral("Read-only file system"));
    recycler.failing.insert(home.path("c"), RecycleError::mountPoint());
    ASSERT_TRUE(QFile::remove(home.path("d")));

    store->largeFilesFlow().trashSelected();
    EXPECT_EQ(store->state().messages.error,
              QStringList({"3 files could not be moved to the Trash.", "b: Read-only file system",
                           "c: This folder is where another disk is mounted; it was left alone.",
                           "d: The file changed after the scan and was left alone."})
                  .join(u'\n'));
    // a has gone to the Trash; the three that failed stay selected for another try.
    EXPECT_EQ(store->state().largeFiles.selectedPaths, QSet<QString>({home.path("b"), home.path("c"), home.path("d")}));
}

TEST_F(DeepCleanStoreTest, TrashingDuplicatesRebuildsGroupsAndLeavesChangedCopies)
{
    auto store = makeStore();
    store->duplicatesFlow().scan();
    const auto call = duplicateScans.call(0);
    ASSERT_TRUE(call);
    const QByteArray one(3000, 'a'), two(2000, 'b'), three(1000, 'c');
    const Group g1{QStringLiteral("h1"), 3000, {copy("x/1a", one), copy("x/1b", one), copy("x/1c", one)}};
    const Group g2{QStringLiteral("h2"), 2000, {copy("x/2a", two), copy("x/2b", two)}};
    const Group g3{QStringLiteral("h3"),
                   1000,
                   {copy("x/3a", three), copy("x/3b", three), copy("x/3c", three), copy("x/3d", three)}};
    call->result.set_value({{g1, g2, g3}, false});
    ASSERT_TRUE(QTest::qWaitFor([&] { return store->state().duplicates.hasScanned; }, 5000));
    EXPECT_TRUE(store->state().duplicates.selectedPaths.isEmpty());
    // The first copy of a group is the one kept, so a group wastes its size times the copies
    // beyond it: 2 x 3,000 + 1 x 2,000 + 3 x 1,000 = 11,000.
    EXPECT_EQ(store->state().duplicates.totalWastedBytes(), 2 * 3000 + 2000 + 3 * 1000);
    EXPECT_EQ(store->state().duplicates.extraCopyPaths(),
              QStringList({home.path("x/1b"), home.path("x/1c"), home.path("x/2b"), home.path("x/3b"),
                           home.path("x/3c"), home.path("x/3d")}));

    // One of three copies, and the only extra copy of the second group.
    store->duplicatesFlow().toggle(g1.files[1]);
    store->duplicatesFlow().toggle(g2.files[1]);
    EXPECT_EQ(store->state().duplicates.selectedBytes(), 5000);
    store->duplicatesFlow().trashSelected();
    // The second group is down to its kept copy, which is no longer a duplicate of anything, so
    // the whole group goes. The first still has two files and stays.
    ASSERT_EQ(store->state().duplicates.groups.size(), 2);
    EXPECT_EQ(store->state().duplicates.groups[0].files, QList<FileItem>({g1.files[0], g1.files[2]}));
    EXPECT_EQ(store->state().duplicates.groups[1].contentHash, QStringLiteral("h3"));
    EXPECT_TRUE(store->state().duplicates.selectedPaths.isEmpty());
    // The two copies are 3,000 + 2,000 bytes; 5,000 / 1,024 = 4.88, shown as 4.9 KB.
    EXPECT_EQ(store->state().messages.transfer, QStringLiteral("Moved 2 extra copies (4.9 KB) to the Trash."));

    // Copies that are gone, grew or were touched since the scan stay where they are and count as failures;
    // one the Trash refuses fails too. The kept copy never moves, even when its path is in the selection.
    QFile::remove(home.path("x/3b"));
    // One byte longer than the 1,000 that the scan recorded.
    home.writeFile("x/3c", QByteArray(1001, 'c'));
    const auto touched = duration_cast<seconds>(g3.files[3].modifiedAt.time_since_epoch()).count() + 60;
    // Moves the modification time 60 seconds on and leaves the access time alone. Size and content
    // stay as they were, so the time is what gives this copy away.
    const timespec later[2] = {{0, UTIME_OMIT}, {touched, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(home.path("x/3d")).constData(), later, 0), 0);
    recycler.failing.insert(home.path("x/1c"), QStringLiteral("refused"));
    recycler.asked.clear();
    // Five paths are selected but four failures are expected: x/3a is the kept copy of its group,
    // so it is neither moved nor counted.
    store->duplicatesFlow().setSelectedPaths(
        {home.path("x/1c"), home.path("x/3b"), home.path("x/3c"), home.path("x/3d"), home.path("x/3a")});
    store->duplicatesFlow().trashSelected();
    // The changed copies are stopped before the recycler is asked; 1c is the only one it gets to
    // refuse.
    EXPECT_EQ(recycler.asked, QStringList({home.path("x/1c")}));
    EXPECT_TRUE(QFile::exists(home.path("x/3a")));
    EXPECT_TRUE(QFile::exists(home.path("x/3c")));
    EXPECT_TRUE(QFile::exists(home.path("x/3d")));
    const QString changed = QStringLiteral("The file changed after the scan and was left alone.");
    EXPECT_EQ(store->state().messages.error, QStringList({"4 files could not be moved to the Trash.", "1c: refused",
                                                          "3b: " + changed, "3c: " + changed, "3d: " + changed})
                                                 .join(u'\n'));
    EXPECT_EQ(store->state().messages.transfer, std::nullopt);
    // Nothing moved, so the selection stays whole, including the kept copy's path that was passed
    // over.
    EXPECT_EQ(
        store->state().duplicates.selectedPaths,
        QSet<QString>({home.path("x/1c"), home.path("x/3b"), home.path("x/3c"), home.path("x/3d"), home.path("x/3a")}));
    ASSERT_EQ(store->state().duplicates.groups.size(), 2);
    // Even x/3b, which is gone from the disk, stays listed: only a successful move takes a copy
    // out of its group.
    EXPECT_EQ(store->state().duplicates.groups[1].files.size(), 4);
}

TEST(DeepCleanStoreTabTest, RawValuesInOrder)
{
    QStringList raw;
    for (const auto tab : DeepCleanStore::allTabs())
        raw << DeepCleanStore::rawValue(tab);
    EXPECT_EQ(raw, QStringList({"largeFiles", "duplicates", "appData", "snapshots"}));
    EXPECT_EQ(DeepCleanStore::tabFromRawValue(QStringLiteral("snapshots")), DeepCleanStore::Tab::snapshots);
    // Raw values are matched by case, so a capital L gives no tab instead of the first one.
    EXPECT_EQ(DeepCleanStore::tabFromRawValue(QStringLiteral("LargeFiles")), std::nullopt);
}

}  // namespace

// The real scanners over a fixture home, trashing into its freedesktop Trash: trash-list shows each trashed
// large file and extra copy with its original path; the kept copy stays.
TEST(DeepCleanStoreRealTrashTest, TrashingReachesTheFreedesktopTrash)
{
    LanguageStore::shared().setSelectedLanguage(QStringLiteral("en"));
    test::TempHome home;
    MemoryDefaults defaults;
    TrashRecycler recycler(home.home());
    // Extends an empty file to the wanted length without writing its content. The two files get
    // different lengths, so neither can be a duplicate of the other.
    const auto sparse = [&](const QString& relative, qint64 size) {
        const QString path = home.writeFile(relative, "");
        EXPECT_EQ(::truncate(QFile::encodeName(path).constData(), size), 0);
        return path;
    };
    const QString big1 = sparse(QStringLiteral("Downloads/big1.iso"), 30'000'000);
    const QString big2 = sparse(QStringLiteral("Downloads/with space/big2.iso"), 20'000'000);
    // Written in full and longer than 10,000,000 bytes, so the pair counts for the large-file scan
    // as well as for the duplicate scan.
    const QByteArray content(11'000'000, 'q');
    const QString kept = home.writeFile(QStringLiteral("Documents/a.bin"), content);
    const QString extra = home.writeFile(QStringLiteral("Documents/z/a.bin"), content);
    // Gives the extra copy a far later modification time than the kept one, so the two do not
    // depend on how quickly they were written one after the other.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(extra).constData(),
                          std::array<timespec, 2>{timespec{0, UTIME_NOW}, timespec{2'000'000'000, 0}}.data(), 0),
              0);

    DeepCleanStore::Dependencies deps;
    deps.recycler = &recycler;
    deps.defaults = &defaults;
    deps.home = home.home();
    DeepCleanStore store(std::move(deps));
    // This differs from the default and so starts a scan of its own, which the next line replaces.
    // The wait therefore asks for a finished scan and for none still running.
    store.largeFilesFlow().setMinSizeBytes(10'000'000);
    store.largeFilesFlow().scan();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return store.state().largeFiles.hasScanned && !store.state().largeFiles.isScanning; }, 20000));
    QStringList found;
    for (const auto& item : store.state().largeFiles.items)
        found << item.path;
    found.sort();
    // Paths in sorted order, all four above the threshold. The kept copy and its extra are listed
    // too, since this scan looks at size and not at content.
    EXPECT_EQ(found, QStringList({kept, extra, big1, big2}));
    for (const auto& item : store.state().largeFiles.items)
        if (item.path == big1 || item.path == big2)
            store.largeFilesFlow().toggle(item);
    store.largeFilesFlow().trashSelected();
    EXPECT_EQ(store.state().messages.transfer, QStringLiteral("Moved 2 files to the Trash."));
    // The folder with a space shows that such a path comes back from the Trash's records as it
    // was.
    EXPECT_EQ(test::trashListedOriginals(home.home()), QStringList({big1, big2}));

    store.duplicatesFlow().scan();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return store.state().duplicates.hasScanned && !store.state().duplicates.isScanning; }, 20000));
    ASSERT_EQ(store.state().duplicates.groups.size(), 1);
    EXPECT_EQ(store.state().duplicates.extraCopyPaths(), QStringList{extra});
    store.duplicatesFlow().setSelectedPaths({extra});
    store.duplicatesFlow().trashSelected();
    EXPECT_EQ(store.state().messages.error, std::nullopt);
    // With one of its two copies gone, the group has nothing left to offer and disappears.
    EXPECT_TRUE(store.state().duplicates.groups.isEmpty());
    EXPECT_EQ(test::trashListedOriginals(home.home()), QStringList({extra, big1, big2}));
    EXPECT_TRUE(QFile::exists(kept));
    // Lets the pool go idle before the store, the recycler and the temporary home go out of scope.
    Workers::waitForDone();
}
