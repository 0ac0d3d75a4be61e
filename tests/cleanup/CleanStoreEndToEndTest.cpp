/*
 * Runs cleans through a real CleanupStore over a fixture home and checks the result on disk, in
 * the Trash listing, in the log and in the history. Four of the tests skip the scan: listed()
 * records a file's size and identity, select() plants those records as checked results, and
 * clean() works from them. The last test goes through startScan() instead. Cleaning is
 * asynchronous, so lastClean is read only after a wait for the phase to change; the test that
 * destroys its store watches the files on disk.
 */
#include "CleanupFixture.h"
#include "cleanup/executor/CleanExecutor.h"
#include "history/HistoryStore.h"
#include "platform/fs/Trash.h"
#include "support/TrashCli.h"

#include <QFile>
#include <QSemaphore>
#include <QThreadPool>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Uses lstat so that a symbolic link counts by itself, even when its target is gone. Any lstat
// error reads as absent.
bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

HistoryStore::Options quietHistory()
{
    HistoryStore::Options options;
    options.log = [](const QString&, const QString&) {};
    return options;
}

// The store as the app builds it: its own executor over the fixture home and the real freedesktop Trash.
class CleanStoreEndToEndTest : public CleanupFixture {
public:
    QString historyFile() const { return scratch.filePath(QStringLiteral("history.json")); }

    // Handed to the store's recycler: called with each file's path before it moves.
    std::function<void(const QString&)> beforeEachRecycle;

    // The one rule here must carry the ids "logs" and "logs.a", because select() plants its result
    // under them. A null history is accepted, as two tests pass one. The fixture has to outlive
    // the store, since the executor factory captures this.
    std::unique_ptr<CleanupStore> realStore(HistoryStore* history)
    {
        CleanupRuleSet rules = CleanupRuleSet::empty();
        RuleItem logs = item("logs", {action("logs.a")});
        logs.detect = DetectRule{std::nullopt, std::nullopt, std::nullopt, 0};
        rules.categories = {category("c", 0, {logs})};
        CleanupStore::Dependencies d = dependencies(rules);
        d.fdaGranted = true;
        d.helperReady = false;
        d.history = history;
        d.services.helperClient = nullptr;
        // The hook is tested when the store is built, so a test must assign beforeEachRecycle
        // before calling realStore(). Set later, it would be ignored and the factory from
        // dependencies() would stay in use.
        if (beforeEachRecycle) {
            d.services.makeExecutor = [this] {
                CleanExecutor::Dependencies deps;
                deps.home = home.home();
                LanguageStore* store = languages.get();
                deps.localize = [store](const QString& key) { return store->localized(key); };
                deps.beforeEachRecycle = beforeEachRecycle;
                return std::make_shared<CleanExecutor>(std::move(deps));
            };
        }
        return build(std::move(d));
    }

    // Takes device and inode from the disk at the moment of the call, so the file must still exist
    // and any replacement has to come afterwards. The byte figure is the caller's word and need
    // not match the content.
    ScanEngine::MatchedFile listed(const QString& path, qint64 bytes)
    {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        ScanEngine::MatchedFile file;
        file.path = path;
        file.url = QUrl::fromLocalFile(path);
        file.sizeBytes = file.reclaimableBytes = bytes;
        file.fileIdentity = ScanEngine::MatchedFile::FileIdentity{qint64(st.st_dev), quint64(st.st_ino)};
        return file;
    }

    // Puts the store where a finished scan would leave it: one result, its action checked and the
    // phase at results. Earlier results and checks are replaced, not added to.
    void select(CleanupStore& store, const QList<ScanEngine::MatchedFile>& files)
    {
        ScanEngine::ActionResult result;
        result.id = QStringLiteral("logs.a");
        result.itemId = QStringLiteral("logs");
        result.matches = files;
        edit(store, [&](CleanupState& next) {
            next.results = {result};
            next.checked = {"logs.a"};
            next.phase = CleanupStore::Phase::results;
        });
    }
};

}  // namespace

// A real clean: what was still the scanned file lands in the Trash where trash-list sees it; one file gone
// and one replaced since the scan stay failures with the changed-file text; the log line and the cleanup
// event are what a fresh read of the history file shows.
TEST_F(CleanStoreEndToEndTest, realCleanReachesTheTrashTheLogAndTheHistoryFile)
{
    HistoryStore history(historyFile(), quietHistory());
    auto store = realStore(&history);
    const QString a = home.writeFile(QStringLiteral("logs/a.log"), QByteArray(3000, 'a'));
    const QString b = home.writeFile(QStringLiteral("logs/deeper/b.log"), QByteArray(2000, 'b'));
    const QString c = home.writeFile(QStringLiteral("logs/c.log"), "c");
    // This file and the next hold one byte but are listed with 10 and 20. If a failure were
    // counted as cleaned, the total would show which one: 5011 or 5021 instead of 5001.
    const QString gone = home.writeFile(QStringLiteral("logs/gone.log"), "g");
    const QString replaced = home.writeFile(QStringLiteral("logs/replaced.log"), "r");
    // The identities are captured here, before the unlink and the rename below. Listing later
    // would fail for the missing file and would record the newcomer's identity for the replaced
    // one.
    const QList<ScanEngine::MatchedFile> files = {listed(a, 3000), listed(b, 2000), listed(c, 1), listed(gone, 10),
                                                  listed(replaced, 20)};
    ::unlink(QFile::encodeName(gone).constData());
    // The new file is created while the listed one still exists, so the two have different inodes.
    // The rename then puts the newcomer under the old path, which leaves the path valid but the
    // identity changed.
    const QString newer = home.writeFile(QStringLiteral("newer"), "n");
    ASSERT_EQ(::rename(QFile::encodeName(newer).constData(), QFile::encodeName(replaced).constData()), 0);
    select(*store, files);

    store->clean(true);
    // Waiting for the phase to leave cleaning, rather than to reach done, lets a clean that ends
    // in another phase fail at the next check instead of by timeout.
    ASSERT_TRUE(waitFor([&] { return store->state().phase != CleanupStore::Phase::cleaning; }));
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::done);
    const QString changed = languages->localized(QStringLiteral("clean.error.fileChanged"));
    EXPECT_EQ(store->state().lastClean.cleanFailures, (QHash<QString, QString>{{gone, changed}, {replaced, changed}}));
    EXPECT_EQ(store->state().lastClean.cleanedCount, 3);
    // 3000 + 2000 + 1: the listed sizes of the three files that were still the scanned ones.
    EXPECT_EQ(store->state().lastClean.trashedBytes, 5001);
    // The expected order follows the original paths, not the order of selection: logs/c.log sorts
    // before logs/deeper/b.log.
    EXPECT_EQ(trashListedOriginals(home.home()), QStringList({a, c, b}));
    EXPECT_TRUE(exists(replaced));
    EXPECT_EQ(logLines(QStringLiteral("clean")), QStringList{"clean.completed count=3 bytes=5001 failures=2"});

    // A second store on the same path knows only what is on disk, so the event must already have
    // been written by the time the phase left cleaning.
    HistoryStore reread(historyFile(), quietHistory());
    ASSERT_EQ(reread.cleanupEvents().size(), 1);
    const CleanupEvent& event = reread.cleanupEvents().first();
    EXPECT_EQ(event.trigger, CleanupTrigger::bulk);
    EXPECT_EQ(event.processedBytes, 5001);
    EXPECT_EQ(event.succeededCount, 3);
    EXPECT_EQ(event.failedCount, 2);
    EXPECT_EQ(event.movedToTrashBytes, 5001);
    EXPECT_EQ(event.permanentlyDeletedBytes, 0);
    EXPECT_EQ(event.successfulItemIDs, QStringList{"logs"});
}

// A cancel while the recycler moves a file stops it after that file: the record, the log line and the
// history event count exactly the files trash-list shows; the rest stay in place and are no failures.
TEST_F(CleanStoreEndToEndTest, cancelDuringTheRecycleStopsAfterTheFileBeingMoved)
{
    HistoryStore history(historyFile(), quietHistory());
    QList<ScanEngine::MatchedFile> files;
    for (int i = 0; i < 5; ++i)
        files << listed(home.writeFile(QStringLiteral("logs/f.%1").arg(i), "x"), 10);
    // The hook has to exist before the store is built, yet it needs the store to cancel. It
    // therefore captures this pointer by reference, and the pointer is filled in before clean()
    // can run the hook.
    CleanupStore* raw = nullptr;
    // The cancel arrives just before the second file moves. That file still goes, so f.0 and f.1
    // are cleaned, 2 × 10 = 20 bytes, and f.2 to f.4 stay.
    beforeEachRecycle = [&](const QString& path) {
        if (path == files[1].path)
            raw->cleanCancellation()->cancel();
    };
    auto store = realStore(&history);
    raw = store.get();
    select(*store, files);
    store->clean(true);
    ASSERT_TRUE(waitFor([&] { return store->state().phase != CleanupStore::Phase::cleaning; }));
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::done);
    EXPECT_TRUE(store->state().lastClean.cleanCancelled);
    EXPECT_EQ(store->state().lastClean.cleanedCount, 2);
    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty());
    EXPECT_EQ(trashListedOriginals(home.home()), QStringList({files[0].path, files[1].path}));
    for (int i = 2; i < 5; ++i)
        EXPECT_TRUE(exists(files[i].path));
    EXPECT_EQ(logLines(QStringLiteral("clean")), QStringList{"clean.completed count=2 bytes=20 failures=0"});
    ASSERT_EQ(history.cleanupEvents().size(), 1);
    EXPECT_EQ(history.cleanupEvents().first().succeededCount, 2);
    EXPECT_EQ(history.cleanupEvents().first().failedCount, 0);
}

// The executor's waits run on its own worker: a clean completes while every pool thread is busy.
TEST_F(CleanStoreEndToEndTest, cleanCompletesWhileThePoolIsBusy)
{
    auto store = realStore(nullptr);
    const QString a = home.writeFile(QStringLiteral("logs/a.log"), "a");
    select(*store, {listed(a, 1)});
    QThreadPool* pool = QThreadPool::globalInstance();
    QSemaphore release;
    const int threads = pool->maxThreadCount();
    // One blocker per pool thread leaves none free for the clean. The 30 second limit on each lets
    // the pool drain even if no permit were released.
    for (int i = 0; i < threads; ++i)
        pool->start([&release] { release.tryAcquire(1, 30000); });
    store->clean(true);
    // The wait gives up after 10 seconds, well before the blockers time out, so a clean that
    // needed the pool could not finish by outlasting them. The answer is kept and checked only
    // after the pool has drained, because the blockers hold a reference to the local semaphore.
    const bool finished = waitFor([&] { return store->state().phase != CleanupStore::Phase::cleaning; }, 10000);
    release.release(threads);
    pool->waitForDone();
    EXPECT_TRUE(finished);
    EXPECT_EQ(store->state().lastClean.cleanedCount, 1);
    EXPECT_FALSE(exists(a));
}

// A store that goes while its batch is on the executor's worker is not called back; the batch still ends.
TEST_F(CleanStoreEndToEndTest, storeGoneDuringABatch)
{
    auto store = realStore(nullptr);
    QList<ScanEngine::MatchedFile> files;
    // With batches of 200, the 300 files make one full batch and leave 100 for a second, so f0
    // falls in the first and f299 in the second.
    for (int i = 0; i < 300; ++i)
        files << listed(home.writeFile(QStringLiteral("logs/f%1").arg(i), "x"), 1);
    select(*store, files);
    store->clean(true);
    store.reset();
    const QString last = files.last().path;
    const QString first = files.first().path;
    // The first batch of 200 finishes (its files may go in any order); the second is never asked for.
    EXPECT_TRUE(waitFor(
        [&] { return std::none_of(files.begin(), files.begin() + 200, [](const auto& f) { return exists(f.path); }); },
        20000));
    // Gives a callback still queued for the destroyed store the chance to run. Without this, a
    // second batch started late could be missed by the check on the last file.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(exists(first));
    EXPECT_TRUE(exists(last));
}

// A scan and a clean over folders the clean moves away whole: what each category freed is what the clean
// recorded, without the file that failed, adding up to the cleaned bytes; back home, the items whose folders
// went no longer count, and those whose folder stayed do. A second clean starts its figures afresh.
TEST_F(CleanStoreEndToEndTest, figuresPerCategoryAndCountsAfterFoldersMovedAway)
{
    CleanupRuleSet rules = CleanupRuleSet::empty();
    rules.categories = {category("junk", 0, {item("shader", {action("shader.a", {homePath("~/shader")})})}),
                        category("dev", 1,
                                 {item("npm", {action("npm.a", {homePath("~/npm")})}),
                                  item("pip", {action("pip.a", {homePath("~/pip", 1)})})}),
                        category("none", 2, {item("absent", {action("absent.a", {homePath("~/absent")})})})};
    CleanupStore::Dependencies d = dependencies(rules);
    d.fdaGranted = true;
    d.helperReady = false;
    d.services.helperClient = nullptr;
    d.scanHandler = homeOnlyScanHandler();
    auto store = build(std::move(d));
    // Needed before each scan, since the clean moves the shader and npm folders away whole.
    const auto clutter = [&] {
        home.writeFile(QStringLiteral("shader/index"), QByteArray(30000, 's'));
        home.writeFile(QStringLiteral("npm/index/aa"), QByteArray(60000, 'n'));
        home.writeFile(QStringLiteral("pip/wheel"), QByteArray(20000, 'p'));
    };
    clutter();
    // Written outside clutter(), so the second round finds the replacement made in the first. The
    // new scan records that file's own identity, and it is cleaned without a failure.
    const QString replaced = home.writeFile(QStringLiteral("pip/replaced"), QByteArray(9000, 'r'));
    // The result of the search is dereferenced unchecked, so the id must be one of the three
    // categories above.
    const auto categoryOf = [&](const QString& id) {
        return *std::find_if(rules.categories.begin(), rules.categories.end(),
                             [&](const RuleCategory& c) { return c.id == id; });
    };
    const auto countsOf = [&] {
        QList<qsizetype> counts;
        for (const RuleCategory& c : rules.categories)
            counts << store->queries().applicableItems(c).size();
        return counts;
    };
    const QList<qsizetype> before = countsOf();
    ASSERT_EQ(before, (QList<qsizetype>{1, 2, 0}));

    for (int round = 0; round < 2; ++round) {
        if (round > 0)
            clutter();
        store->startScan();
        ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupStore::Phase::results; }));
        const auto bytesOf = [&](const QString& actionID) {
            const auto found = store->queries().result(actionID);
            return found ? matchedBytes(*found) : 0;
        };
        const qint64 shader = bytesOf("shader.a");
        const qint64 npm = bytesOf("npm.a");
        const qint64 pip = bytesOf("pip.a");
        // Stays 0 in the second round, where no file fails, so the same sums hold for both rounds.
        qint64 replacedBytes = 0;
        if (round == 0) {
            ASSERT_GT(shader, 0);
            ASSERT_GT(npm, 0);
            const auto pipResult = store->queries().result("pip.a");
            ASSERT_TRUE(pipResult.has_value());
            // The figure subtracted later is the one the scan measured, not the 9000 bytes
            // written, because the record is compared with scan figures.
            for (const auto& file : pipResult->matches)
                if (file.path == replaced)
                    replacedBytes = file.reclaimableBytes;
            ASSERT_GT(replacedBytes, 0);
            ASSERT_EQ(::unlink(QFile::encodeName(replaced).constData()), 0);
            home.writeFile(QStringLiteral("pip/replaced"), "new");
        }
        store->clean(true);
        ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupStore::Phase::done; }));
        // This refers into the store's state, so it is read only before reset() below.
        const CleanRecord& record = store->state().lastClean;
        EXPECT_EQ(record.cleanFailures.keys(), round == 0 ? QStringList{replaced} : QStringList{}) << round;
        EXPECT_EQ(store->queries().cleanedBytes(categoryOf("junk")), shader) << round;
        EXPECT_EQ(store->queries().cleanedBytes(categoryOf("dev")), npm + pip - replacedBytes) << round;
        EXPECT_EQ(store->queries().cleanedBytes(categoryOf("none")), 0) << round;
        EXPECT_EQ(record.trashedBytes, shader + npm + pip - replacedBytes) << round;
        EXPECT_FALSE(exists(home.path("shader")));
        EXPECT_FALSE(exists(home.path("npm")));
        store->reset();
        // Before the cleans the counts were 1, 2 and 0. With the shader and npm folders gone, junk
        // drops to 0 and dev to 1, for pip, whose folder stays; absent never had a folder.
        EXPECT_EQ(countsOf(), (QList<qsizetype>{0, 1, 0})) << round;
    }
}
