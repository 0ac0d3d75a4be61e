/*
 * Checks how a clean splits files into batches, reports progress, cancels, refuses files and hands
 * system files to the helper. The executor's recycle step is replaced by one that notes the batch
 * size and reports success without moving anything, while the files themselves are real so that
 * their identities match. A test builds a store with storeOver(), plants filesOf() results through
 * edit(), starts the clean and waits for the phase to leave cleaning before it reads the record.
 * The serviceManager and transport fields are read while the store is built and must be set first;
 * duringBatch is looked up at each batch and may be set later.
 */
#include "CleanupFixture.h"
#include "cleanup/executor/CleanExecutor.h"
#include "cleanup/executor/HelperClient.h"
#include "history/HistoryStore.h"
#include "apps/RunningApps.h"
#include "platform/fs/Trash.h"
#include "support/SlowHelperService.h"

#include <QDir>
#include <QFileInfo>

#include <QFile>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// A clean store over real fixture files with a recycle stand-in that moves nothing but answers as told.
class CleanWorkflowTest : public CleanupFixture {
public:
    FakeRunningApps running;
    std::mutex mutex;
    QList<int> batchSizes;
    // Receives the batch number counted from 1, before that batch is reported as done. A cancel
    // made here therefore comes too late for the current batch but in time for whatever follows.
    std::function<void(int batch)> duringBatch;
    // The store gets only a raw pointer to this client. Each storeOver() call replaces it and
    // destroys the one before, so a store built earlier must no longer be in use by then.
    std::unique_ptr<HelperClient> client;
    std::shared_ptr<HelperServiceManager> serviceManager;  // none: the fixture's fake
    HelperClient::Transport transport;                     // none: the helper socket

    std::unique_ptr<CleanupStore> storeOver(QList<RuleCategory> categories, bool fda = true, bool helperReady = false,
                                            HistoryStore* history = nullptr)
    {
        CleanupRuleSet rules = CleanupRuleSet::empty();
        rules.categories = std::move(categories);
        CleanupStore::Dependencies d = dependencies(rules);
        d.fdaGranted = fda;
        d.helperReady = helperReady;
        d.history = history;
        CleanupStoreServices& s = d.services;
        s.runningApps = &running;
        if (serviceManager)
            s.helperService = serviceManager;
        HelperClient::Configuration config;
        // The client gets the same service manager as the store, so that both see one state of the
        // helper. Without a manager of its own, a test falls back to the fixture's fake.
        config.services = serviceManager ? serviceManager : std::shared_ptr<HelperServiceManager>(helper);
        config.transport = transport;
        config.defaults = &defaults;
        config.home = home.home();
        config.build = QStringLiteral("1");
        config.log = [](const QString&, const QString&) {};
        client = std::make_unique<HelperClient>(config);
        s.helperClient = client.get();
        s.makeExecutor = [this] {
            CleanExecutor::Dependencies deps;
            deps.home = home.home();
            // Returns the key itself as the text, which is why the tests compare failures with
            // keys such as "clean.error.fileChanged".
            deps.localize = [](const QString& key) { return key; };
            deps.recycle = [this](const QList<CleanExecutor::File>& files, CleanExecutor::RecycleCompletion done,
                                  TrashRecycler::Stop) {
                int n = 0;
                {
                    std::lock_guard lock(mutex);
                    batchSizes << int(files.size());
                    // The batch number is the length of the list after appending. Clearing
                    // batchSizes therefore restarts the numbering at 1.
                    n = int(batchSizes.size());
                }
                // Called after the lock is released, so the hook can take its time or read
                // batchSizes under the mutex without a deadlock.
                if (duringBatch)
                    duringBatch(n);
                // Answers before returning, with one outcome per file.
                done(QList<TrashRecycler::Outcome>(files.size(), TrashRecycler::Outcome(QStringLiteral("moved"))));
            };
            deps.trashItem = [](const CleanExecutor::File&) -> TrashRecycler::Outcome {
                return QStringLiteral("moved");
            };
            return std::make_shared<CleanExecutor>(std::move(deps));
        };
        return build(std::move(d));
    }

    // `count` real files of `bytes` each, matched by the action.
    ScanEngine::ActionResult filesOf(const QString& actionID, const QString& itemID, int count, qint64 bytes = 1000,
                                     const QString& folder = {})
    {
        // The paths lie under the fixture home, in a folder named after the action unless another
        // is given. Two actions sharing a folder would write the same f0, f1 and so on.
        ScanEngine::ActionResult made;
        made.id = actionID;
        made.itemId = itemID;
        for (int i = 0; i < count; ++i) {
            const QString path = folder.isEmpty() ? home.writeFile(actionID + QStringLiteral("/f%1").arg(i))
                                                  : home.writeFile(folder + QStringLiteral("/f%1").arg(i));
            struct stat st {};
            ::lstat(QFile::encodeName(path).constData(), &st);
            ScanEngine::MatchedFile file;
            file.path = path;
            file.url = QUrl::fromLocalFile(path);
            // The size is only claimed, as a scan would report it; the file on disk has its own.
            // Totals of moved files follow this claim, so 450 files at the default 1000 give
            // 450000.
            file.sizeBytes = file.reclaimableBytes = bytes;
            file.fileIdentity = ScanEngine::MatchedFile::FileIdentity{qint64(st.st_dev), quint64(st.st_ino)};
            made.matches << file;
        }
        return made;
    }
};

RuleItem applicable(RuleItem made, std::optional<QString> bundleID = {})
{
    made.detect = DetectRule{bundleID, std::nullopt, std::nullopt, 0};
    return made;
}

// The path names no folder, only a kind, so the matches planted by the test decide which files are
// meant. The system tier is what sends them to the helper.
RuleAction volumeTrashAction(const QString& id)
{
    RulePath path;
    path.type = PathKind::special;
    path.specialKind = QStringLiteral("MountedVolumeTrash");
    return action(id, {path}, true, PermissionTier::system);
}

}  // namespace

TEST(CleanWorkflow, volumeTrashFolderShapes)
{
    struct Case {
        const char* path;
        std::optional<QString> linux;
        std::optional<QString> mac;
    };
    // Each path goes through both functions, so the empty columns also prove that neither accepts
    // the other's layout. A match must lie below the Trash folder: ".../files/old.zip" yields
    // ".../files", but ".../files" alone yields nothing. A non-numeric id, a missing volume folder
    // and a relative path are refused too, and doubled slashes collapse to one in the result.
    const Case cases[] = {
        {"/media/u/Disk/.Trash-1000/files/old.zip", "/media/u/Disk/.Trash-1000/files", std::nullopt},
        {"/media/u/Disk/.Trash-1000/files/d/deeper", "/media/u/Disk/.Trash-1000/files", std::nullopt},
        {"/media/u/Disk/.Trash-1000/files", std::nullopt, std::nullopt},
        {"/media/u/Disk/.Trash-10x0/files/a", std::nullopt, std::nullopt},
        {"/.Trash-1000/files/a", std::nullopt, std::nullopt},
        {"media/Disk/.Trash-1000/files/a", std::nullopt, std::nullopt},
        {"/Volumes/Data/.Trashes/501", std::nullopt, std::nullopt},
        {"/Volumes/Data/.Trashes/501/old.zip", std::nullopt, "/Volumes/Data/.Trashes/501"},
        {"//Volumes//Data/.Trashes/501/x/y", std::nullopt, "/Volumes/Data/.Trashes/501"},
        {"/Volumes/Data/Trashes/501/old.zip", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(volumeTrashFolder(QString::fromUtf8(c.path)), c.linux) << c.path;
        EXPECT_EQ(macVolumeTrashFolder(QString::fromUtf8(c.path)), c.mac) << c.path;
    }
}

// 450 user files go in batches of 200, 200 and 50 with the progress after each; the figures, the log line
// and the lifetime statistics follow.
TEST_F(CleanWorkflowTest, userFilesInBatchesWithProgress)
{
    auto store = storeOver({category("c", 0, {applicable(item("logs", {action("logs.a")}))})});
    edit(*store, [&](CleanupState& next) {
        next.results = {filesOf("logs.a", "logs", 450)};
        next.checked = {"logs.a"};
        next.phase = CleanupStore::Phase::results;
    });
    QList<int> progress;
    // Each value the progress took, in order.
    QObject::connect(store.get(), &CleanupStore::stateChanged, [&] {
        // The signal also fires for changes that leave the count alone, so repeats are dropped.
        // What remains is 0 at the start and then the running sum after each batch: 200, 400, 450.
        if (progress.isEmpty() || progress.last() != store->state().cleanCompletedFiles)
            progress << store->state().cleanCompletedFiles;
    });
    store->clean(true);
    // The phase has already changed when clean() returns. The wait below relies on this, as it
    // would otherwise pass at once on the old phase.
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::cleaning);
    ASSERT_TRUE(waitFor([&] { return store->state().phase != CleanupStore::Phase::cleaning; }));
    EXPECT_EQ(batchSizes, QList<int>({200, 200, 50}));
    EXPECT_EQ(progress, QList<int>({0, 200, 400, 450}));
    EXPECT_EQ(store->state().cleanTotalFiles, 450);
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::done);
    EXPECT_EQ(store->state().lastClean.cleanedCount, 450);
    EXPECT_EQ(store->state().lastClean.trashedBytes, 450000);
    EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty());
    EXPECT_EQ(logLines(QStringLiteral("clean")), QStringList{"clean.completed count=450 bytes=450000 failures=0"});
    // The lifetime total equals this one clean because the fixture starts with none. It must also
    // reach the stored settings, not just the state in memory.
    EXPECT_EQ(store->state().totalCleanedBytes, 450000);
    EXPECT_EQ(standard->integer(CleanupStore::totalCleanedBytesKey), 450000);
    EXPECT_TRUE(standard->boolValue("promo.hasCompletedFirstClean"));
}

// A clean that moves some files and deletes what lay in the Trash: what it moved waits in the Trash, file by
// file, and only what it deleted counts as freed.
TEST_F(CleanWorkflowTest, movedAndDeletedBytesApart)
{
    // The Trash must be there before the next files are written into it, since they stand for
    // things trashed earlier.
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    auto store = storeOver({category(
        "c", 0,
        {applicable(item("logs", {action("logs.a")})), applicable(item("system.trash", {action("trash.a")}))})});
    const ScanEngine::ActionResult moved = filesOf("logs.a", "logs", 3, 1000);
    // filesOf() takes a folder relative to the home, hence the conversion of the absolute Trash
    // path.
    const ScanEngine::ActionResult deleted = filesOf(
        "trash.a", "system.trash", 2, 700, QDir(home.home()).relativeFilePath(Trash::userTrashFolder(home.home())));
    // What a deletion frees is the blocks the disk gets back, whatever the scan expected.
    qint64 onDisk = 0;
    // Measured before the clean, because the files are gone afterwards. st_blocks counts units of
    // 512 bytes, and the sum generally differs from the 2 × 700 bytes the results claim.
    for (const ScanEngine::MatchedFile& file : deleted.matches) {
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(file.path).constData(), &st), 0);
        onDisk += qint64(st.st_blocks) * 512;
    }
    edit(*store, [&](CleanupState& next) {
        next.results = {moved, deleted};
        next.checked = {"logs.a", "trash.a"};
        next.phase = CleanupStore::Phase::results;
    });
    store->clean(true);
    ASSERT_TRUE(waitFor([&] { return store->state().phase != CleanupStore::Phase::cleaning; }));
    const CleanRecord& record = store->state().lastClean;
    ASSERT_TRUE(record.cleanFailures.isEmpty());
    // Despite its name, trashedBytes covers both kinds: the 3 × 1000 bytes moved and the blocks
    // deleted. The checks below then split the two.
    EXPECT_EQ(record.trashedBytes, 3000 + onDisk);
    EXPECT_EQ(record.movedToTrashBytes, 3000);
    EXPECT_EQ(record.deletedBytes, onDisk);
    EXPECT_EQ(record.freedBytes(), onDisk);
    EXPECT_EQ(record.bytesInTrash(), 3000);
    QList<CleanRecord::InTrash> expected;
    for (const ScanEngine::MatchedFile& file : moved.matches)
        expected.append({file.fileIdentity->device, file.fileIdentity->inode, 1000});
    QList<CleanRecord::InTrash> kept = record.inTrash;
    // The record's order is not part of what is tested, so both lists are sorted first. The files
    // share one file system, where inodes are unique, so the inode alone gives a fixed order.
    const auto byInode = [](const CleanRecord::InTrash& a, const CleanRecord::InTrash& b) { return a.inode < b.inode; };
    std::sort(kept.begin(), kept.end(), byInode);
    std::sort(expected.begin(), expected.end(), byInode);
    EXPECT_EQ(kept, expected);
    for (const ScanEngine::MatchedFile& file : deleted.matches)
        EXPECT_FALSE(QFileInfo::exists(file.path));
}

// A cancel in the first batch is seen before the second; one in the last is seen before the helper stage. The
// history's event tells what was done: the files handed on, moved to the Trash, by their item.
TEST_F(CleanWorkflowTest, cancellationBetweenBatchesAndBeforeTheHelper)
{
    struct Case {
        const char* name;
        int cancelIn;
        int cleaned;
        QList<int> batches;
    };
    // Cancelled in batch 1, only its 200 files count. Cancelled in batch 3, all 450 user files are
    // done, yet the clean is still recorded as cancelled because the helper stage was left out.
    const Case cases[] = {{"first batch", 1, 200, {200}}, {"last batch", 3, 450, {200, 200, 50}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook compares batch numbers, which come from the length of this list. Left over from
        // the first case, the entry would make the second case start at batch 2.
        batchSizes.clear();
        HistoryStore::Options quiet;
        quiet.log = [](const QString&, const QString&) {};
        // Each case has its own history file, so each expects exactly one event.
        HistoryStore history(scratch.filePath(QStringLiteral("history-%1.json").arg(c.cancelIn)), quiet);
        // The helper is declared ready here, so the lack of helper calls below is due to the
        // cancel and not to a refusal.
        auto store =
            storeOver({category("c", 0,
                                {applicable(item("logs", {action("logs.a")})),
                                 applicable(item("sys", {action("sys.a", {}, true, PermissionTier::system)}))})},
                      true, true, &history);
        edit(*store, [&](CleanupState& next) {
            // The three system files must appear neither among the cleaned nor among the failures.
            next.results = {filesOf("logs.a", "logs", 450), filesOf("sys.a", "sys", 3)};
            next.checked = {"logs.a", "sys.a"};
            next.phase = CleanupStore::Phase::results;
        });
        CleanupStore* raw = store.get();
        duringBatch = [&, raw](int n) {
            if (n == c.cancelIn)
                raw->cleanCancellation()->cancel();
        };
        store->clean(true);
        ASSERT_TRUE(waitFor([&] { return store->state().phase != CleanupStore::Phase::cleaning; }));
        EXPECT_EQ(batchSizes, c.batches);
        EXPECT_TRUE(store->state().lastClean.cleanCancelled);
        EXPECT_EQ(store->state().lastClean.cleanedCount, c.cleaned);
        EXPECT_EQ(store->state().cleanCompletedFiles, c.cleaned);
        EXPECT_TRUE(store->state().lastClean.cleanFailures.isEmpty());  // the system files were left without an entry
        EXPECT_TRUE(helper->calls.isEmpty());
        EXPECT_EQ(store->state().phase, CleanupStore::Phase::done);
        ASSERT_EQ(history.cleanupEvents().size(), 1);
        const CleanupEvent& event = history.cleanupEvents().first();
        EXPECT_EQ(event.succeededCount, c.cleaned);
        EXPECT_EQ(event.failedCount, 0);
        EXPECT_EQ(event.processedBytes, c.cleaned * 1000);
        EXPECT_EQ(event.movedToTrashBytes, c.cleaned * 1000);
        EXPECT_EQ(event.permanentlyDeletedBytes, 0);
        EXPECT_EQ(event.successfulItemIDs, QStringList{"logs"});
        // The hook holds references to locals of this round but lives in the fixture, so it is
        // dropped before they go out of scope.
        duringBatch = nullptr;
    }
}

// Refusals per file: a running blocked app, missing Full Disk Access, a volume-Trash match outside any
// volume Trash, and the helper not ready; nothing cleaned leaves the statistics alone.
TEST_F(CleanWorkflowTest, refusalsAndNothingCleaned)
{
    RunningApp docker;
    docker.pid = 77;
    docker.bundleIdentifier = QStringLiteral("com.docker.docker");
    running.apps << docker;
    const RuleItem dockerItem =
        applicable(item("dev.docker", {action("docker.a")}), QStringLiteral("com.docker.docker"));
    const RuleItem fdaItem = applicable(item("mail", {action("mail.a", {}, true, PermissionTier::fda)}));
    const RuleItem sysItem = applicable(item("sys", {action("sys.a", {}, true, PermissionTier::system)}));
    const RuleItem volItem = applicable(item("vol", {volumeTrashAction("vol.a")}));
    // Full Disk Access and the helper are both off, so each of the four items meets a reason for
    // refusal.
    auto store = storeOver({category("c", 0, {dockerItem, fdaItem, sysItem, volItem})}, false, false);
    fdaProbe = false;
    // The registration attempt leaves the helper not ready.
    helper->registerError = HelperServiceError::refused(QStringLiteral("refused"));
    const auto dockerFiles = filesOf("docker.a", "dev.docker", 2);
    const auto fdaFiles = filesOf("mail.a", "mail", 2);
    const auto sysFiles = filesOf("sys.a", "sys", 2);
    auto volFiles = filesOf("vol.a", "vol", 1, 1000, QStringLiteral("mnt/.Trash-1000/files"));
    // A copy of the valid match whose path is the files folder itself. volumeTrashFolder() gives
    // nothing for that shape, so it fails as a changed file, while its sibling f0 gets as far as
    // needing the helper.
    auto bare = volFiles.matches[0];
    bare.path = home.path(QStringLiteral("mnt/.Trash-1000/files"));
    volFiles.matches << bare;
    edit(*store, [&](CleanupState& next) {
        next.results = {dockerFiles, fdaFiles, sysFiles, volFiles};
        next.checked = {"docker.a", "mail.a", "sys.a", "vol.a"};
        next.phase = CleanupStore::Phase::results;
    });
    store->clean(true);
    ASSERT_TRUE(waitFor([&] { return store->state().phase != CleanupStore::Phase::cleaning; }));
    // Two files for each of the four items, with one text per file, make the 8 failures of the log
    // line.
    QHash<QString, QString> expected;
    for (const auto& f : dockerFiles.matches)
        expected.insert(f.path, "item.running");
    for (const auto& f : fdaFiles.matches)
        expected.insert(f.path, "results.fdaNeeded");
    for (const auto& f : sysFiles.matches)
        expected.insert(f.path, "clean.error.helperRequired");
    expected.insert(volFiles.matches[0].path, "clean.error.helperRequired");
    expected.insert(bare.path, "clean.error.fileChanged");
    EXPECT_EQ(store->state().lastClean.cleanFailures, expected);
    EXPECT_TRUE(batchSizes.isEmpty());
    EXPECT_EQ(store->state().lastClean.cleanedCount, 0);
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::done);
    // Registration is tried once for the whole clean, not once per file or per item.
    EXPECT_EQ(helper->calls, QStringList{"register"});
    // The keys must be absent, not merely zero or false: a clean that achieved nothing writes no
    // statistics at all.
    EXPECT_FALSE(standard->contains(CleanupStore::totalCleanedBytesKey));
    EXPECT_FALSE(standard->contains("promo.hasCompletedFirstClean"));
    EXPECT_EQ(logLines(QStringLiteral("clean")), QStringList{"clean.completed count=0 bytes=0 failures=8"});
}

// The helper's registration while the service manager and the password prompt answer only when the window lets
// them: the window runs, says it waits for authorisation and offers Cancel; the prompt is asked for once.
// Answered, the system files go to the helper; cancelled at the prompt, pkexec is ended, nothing is
// enabled and the system files stay with the helper text beside the user files that were cleaned.
TEST_F(CleanWorkflowTest, aSlowPasswordPromptNeverFreezesTheWindowAndCancelEndsIt)
{
    for (const bool cancelAtThePrompt : {false, true}) {
        SCOPED_TRACE(cancelAtThePrompt ? "cancelled at the prompt" : "answered");
        test::SlowHelperService slow;
        if (cancelAtThePrompt)
            slow.holdPrompt();
        // Each round is a build not asked for yet.
        defaults.remove(QLatin1String(HelperClient::defaultsKeyRequestedVersion));
        // Both fields are set before storeOver(), which passes them to the store and the client.
        // Set afterwards, the round would run with the previous manager and transport.
        serviceManager = slow.manager;
        // A helper that moves everything it is sent.
        transport = [](const QString&, const QStringList&, HelperClient::ReplyHandler reply,
                       HelperClient::ErrorHandler) {
            // An empty reply, given before the call returns, counts as success for the files sent:
            // the answered round expects them cleaned and no failures. Nothing is pending by then,
            // so the invalidation has nothing to do.
            reply(QJsonObject{});
            return HelperClient::Invalidation([] {});
        };
        // The helper starts as not ready, which is what forces the registration and with it the
        // password prompt.
        auto store =
            storeOver({category("c", 0,
                                {applicable(item("logs", {action("logs.a")})),
                                 applicable(item("sys", {action("sys.a", {}, true, PermissionTier::system)}))})},
                      true, false);
        const auto userFiles = filesOf("logs.a", "logs", 2);
        const auto sysFiles = filesOf("sys.a", "sys", 2);
        edit(*store, [&](CleanupState& next) {
            next.results = {userFiles, sysFiles};
            next.checked = {"logs.a", "sys.a"};
            next.phase = CleanupStore::Phase::results;
        });
        store->clean(true);
        ASSERT_TRUE(waitFor([&] { return store->state().awaitingHelperAuthorization; }));
        if (cancelAtThePrompt) {
            // The waiting flag alone does not show that the prompt has started. Cancelling before
            // a prompt is recorded would test a different path and leave the check for exactly one
            // prompt unmet.
            ASSERT_TRUE(waitFor([&] { return !slow.prompts().isEmpty(); }));
            store->cancelClean();
        }
        ASSERT_TRUE(waitFor([&] { return store->state().phase != CleanupStore::Phase::cleaning; }, 60000));
        EXPECT_TRUE(slow.everyRunWasReleasedByTheWindow());
        EXPECT_FALSE(store->state().awaitingHelperAuthorization);
        // This has to stop the test on failure, because the next line takes the first prompt from
        // the list.
        ASSERT_EQ(slow.prompts().size(), 1);
        EXPECT_FALSE(test::SlowHelperService::running(slow.prompts().first()));
        EXPECT_EQ(store->state().phase, CleanupStore::Phase::done);
        // The two user files are cleaned in both rounds. The two system files join them only when
        // the prompt is answered, giving 4.
        EXPECT_EQ(store->state().lastClean.cleanedCount, cancelAtThePrompt ? 2 : 2 + 2);
        EXPECT_EQ(slow.enabled(), !cancelAtThePrompt);
        // Stays empty in the answered round, so the comparison below also proves that no file
        // failed there.
        QHash<QString, QString> stayed;
        if (cancelAtThePrompt)
            for (const auto& f : sysFiles.matches)
                stayed.insert(f.path, "clean.error.helperRequired");
        EXPECT_EQ(store->state().lastClean.cleanFailures, stayed);
        EXPECT_EQ(store->state().lastClean.cleanCancelled, cancelAtThePrompt);
    }
}
