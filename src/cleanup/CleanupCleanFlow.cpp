/*
 * Cleans the checked scan results in stages and keeps the account of it in the shared state. A
 * clean sorts its files in plan(), runs the user files through the executor batch by batch,
 * registers the helper if system or volume files remain, hands those over, and ends in complete(),
 * whichever way it went. One Task carries the working data through that chain, and the callbacks
 * write progress and totals back through state_. In the done phase the same flow can return to the
 * failures, empty the Trash or recheck it. The phase in the state decides which of these may
 * start.
 */
#include "cleanup/CleanupCleanFlow.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

#include "cleanup/executor/CleanExecutor.h"
#include "cleanup/CleanupStateHolder.h"
#include "cleanup/TrashContents.h"
#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "history/HistoryStore.h"
#include "platform/home/Defaults.h"
#include "platform/fs/Trash.h"
#include "platform/system/Workers.h"

namespace tarnwick {
namespace {

const QString kCleanCategory = QStringLiteral("clean");
// The lifetime total is stored under this key in the defaults; another key would leave the stored
// total behind and start a new one.
const QString kTotalCleanedBytesKey = QStringLiteral("stats.totalCleanedBytes");
// User files go to the executor in portions of this size. The flag is checked and the progress
// updated between portions, so a smaller number gives finer progress for more round trips.
constexpr qsizetype kUserBatch = 200;

using File = ScanEngine::MatchedFile;

// A path already in `into` takes the value of `from`, so when a file is reported twice the later
// reason stands.
void mergeInto(QHash<QString, QString>& into, const QMap<QString, QString>& from)
{
    for (auto it = from.begin(); it != from.end(); ++it)
        into.insert(it.key(), it.value());
}

}  // namespace

// The trash folder is cut from a path that lies below it: "/media/usb/.Trash-1000/files/a/b.txt"
// gives "/media/usb/.Trash-1000/files". The folder itself gives none, since the pattern wants one
// more character after "files/", and so does a ".Trash-1000" directly under "/", since it wants a
// folder before it.
std::optional<QString> volumeTrashFolder(const QString& path)
{
    static const QRegularExpression shape(QStringLiteral("^(/.+/\\.Trash-[0-9]+/files)/[^/]"));
    if (!path.startsWith(u'/'))
        return std::nullopt;
    // Dots are resolved before matching: "/media/usb/.Trash-1000/files/../x" becomes
    // "/media/usb/.Trash-1000/x" and gives none, though the raw text would match.
    const QString clean = QDir::cleanPath(path);
    const auto match = shape.match(clean);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

// The same for the macOS layout: "/Volumes/USB/.Trashes/501/a.txt" has five pieces and gives
// "/Volumes/USB/.Trashes/501"; that folder alone has four and gives none. The size is tested
// first, which keeps the indexing in range.
std::optional<QString> macVolumeTrashFolder(const QString& path)
{
    const QStringList pieces = path.split(u'/', Qt::SkipEmptyParts);
    if (pieces.size() > 4 && pieces[0] == QLatin1String("Volumes") && pieces[2] == QLatin1String(".Trashes"))
        return u'/' + pieces.mid(0, 4).join(u'/');
    return std::nullopt;
}

// The working data of one clean; shared with the work on the executor's thread, so nothing dangles when the
// flow goes first.
struct CleanupCleanFlow::Task {
    // Read before any file is touched, for the history event to set against the reading taken at
    // the end.
    std::optional<HistoryDiskReading> volumeBefore;
    std::shared_ptr<CleanExecutor> executor;
    // The order must not change once planned: handedOnUserFiles is a position in this list.
    QList<File> userFiles;
    QList<File> systemFiles;
    // The same files as volumeFiles, grouped by their volume's trash folder as the executor takes
    // them; the flat list serves failures and history.
    QMap<QString, QList<File>> volumeGroups;
    QList<File> volumeFiles;
    // Also the mark that some stage took a path: plan() looks here to find the matches nobody
    // took.
    QHash<QString, QString> itemIDsByPath;
    QHash<QString, QString> categoryIDsByPath;  // the first category whose item took the file
    QHash<QString, std::optional<FileIdentity>> identitiesByPath;
    // Localized reasons by path; they become the first entries of the clean's failures.
    QHash<QString, QString> refusals;
    int handedOnActions = 0;
    // User files handed to the executor so far, and whether the helper's stage was reached: a cancelled
    // clean's event counts what was done.
    qsizetype handedOnUserFiles = 0;
    bool helperStageReached = false;
    // The sum of the batches so far, added to the state in one go when the last batch is back or
    // the clean is cancelled.
    CleanResult user;
    QHash<QString, qint64> freedByPath;  // what each file added, as the stages said
    QString trashFolder;
    std::shared_ptr<CancellationFlag> flag;
    HelperClient* client = nullptr;
};

// Starts with a flag of its own, so cancellation_ is set before the first clean; clean() replaces
// it.
CleanupCleanFlow::CleanupCleanFlow(CleanupContext& context, CleanupStateHolder& state)
    : context_(context), state_(state), cancellation_(std::make_shared<CancellationFlag>())
{
}

CleanupCleanFlow::~CleanupCleanFlow() = default;

CleanupQueries CleanupCleanFlow::queries() const
{
    return CleanupQueries(state_.state(), context_.facts());
}

// Does nothing unless results are shown, no single action is being cleaned, something is checked,
// and a needed confirmation was given. The phase changes before any work is planned, so a second
// call while this clean runs stops at the first test.
void CleanupCleanFlow::clean(bool confirmed)
{
    const CleanupState& now = state_.state();
    if (now.phase != CleanupPhase::results || now.singleCleaningActionID || now.checked.isEmpty() ||
        (!confirmed && queries().needsCleanConfirmation()))
        return;
    // Asked while the state is still in the results phase, before the update below changes it.
    const bool includesSystem = queries().selectionIncludesSystemItems();
    state_.update([&](CleanupState& s) {
        s.cleaningIncludesSystem = includesSystem;
        s.phase = CleanupPhase::cleaning;
    });

    auto task = std::make_shared<Task>();
    task->volumeBefore = context_.homeVolumeReading();
    task->executor = context_.newExecutor();
    task->client = &context_.helperClient();
    // Must come before the update below, which takes both the refusals and the number of user
    // files from the task.
    plan(*task);
    // Every clean gets a new flag: one left cancelled by an earlier clean would stop this one
    // before its first batch. cancel() reaches it through cancellation_, the stages through the
    // task.
    task->flag = std::make_shared<CancellationFlag>();
    cancellation_ = task->flag;
    task->trashFolder = context_.trashFolder();
    // A fresh record drops the previous clean's totals, and the refusals count as failures from
    // the start. The progress total covers the user files alone; those for the helper are not in
    // it.
    state_.update([&](CleanupState& s) {
        s.lastClean = CleanRecord{};
        s.lastClean.cleanFailures = task->refusals;
        s.cleanTotalFiles = int(task->userFiles.size());
        s.cleanCompletedFiles = 0;
    });
    // With no user files this goes straight on to the helper's stage.
    runUserBatch(task, 0);
}

// Sorts every checked match into a stage, or refuses it with the reason.
void CleanupCleanFlow::plan(Task& task)
{
    // The gates are tried in order for each checked action: a running app, then missing disk
    // access, then the stage by tier. A refusal ends the action there, so its files get one reason
    // and enter no stage.
    const CleanupQueries q = queries();
    const CleanupState& now = state_.state();
    LanguageStore& languages = context_.languages();
    const auto refuse = [&](const QList<File>& files, const QString& key) {
        const QString text = languages.localized(key);
        for (const File& file : files)
            task.refusals.insert(file.path, text);
    };
    for (const RuleCategory& category : q.sortedCategories()) {
        for (const RuleItem& item : q.applicableItems(category)) {
            const bool running = q.isDetectedAppRunning(item);
            // Items in this set are refused while their app runs, even with cleanup priority on.
            // For other items, priority lets the clean go ahead: with the app running and priority
            // on, an ordinary item is taken and a listed one refused.
            const bool blocked = CleanupRules::blockedWhileRunningItemIDs.contains(item.id) && running;
            // A path that two items match keeps the later item's id but the first category, so its
            // bytes are booked on a single category.
            const auto take = [&](QList<File>& stage, const File& file) {
                stage.append(file);
                task.itemIDsByPath.insert(file.path, item.id);
                task.identitiesByPath.insert(file.path, file.fileIdentity);
                if (!task.categoryIDsByPath.contains(file.path))
                    task.categoryIDsByPath.insert(file.path, category.id);
            };
            for (const RuleAction& action : q.plannedActions(item)) {
                if (!now.checked.contains(action.id))
                    continue;
                // A checked action without a result has no files to take or refuse.
                const auto found = std::find_if(now.results.begin(), now.results.end(),
                                                [&](const ScanEngine::ActionResult& r) { return r.id == action.id; });
                if (found == now.results.end())
                    continue;
                const QList<File>& matches = found->matches;
                if (blocked || (running && !now.cleanupPriorityEnabled)) {
                    refuse(matches, QStringLiteral("item.running"));
                    continue;
                }
                const PermissionTier tier = item.effectiveTier(action);
                if (tier == PermissionTier::fda && !now.fdaGranted) {
                    refuse(matches, QStringLiteral("results.fdaNeeded"));
                    continue;
                }
                // Files in a mounted volume's Trash are emptied per trash folder, so each needs
                // that folder; a path without one is refused by itself and the rest of the action
                // goes on.
                if (tier == PermissionTier::system && CleanupRules::isMountedVolumeTrashAction(action)) {
                    for (const File& file : matches) {
                        const auto folder = volumeTrashFolder(file.path);
                        if (!folder) {
                            refuse({file}, QStringLiteral("clean.error.fileChanged"));
                            continue;
                        }
                        task.volumeGroups[*folder].append(file);
                        take(task.volumeFiles, file);
                    }
                } else {
                    // Everything below the system tier runs as the user, including files that need
                    // disk access, which is known to be granted by now.
                    QList<File>& stage = tier == PermissionTier::system ? task.systemFiles : task.userFiles;
                    for (const File& file : matches)
                        take(stage, file);
                }
                // Counts actions that passed the gates, not files; the number goes into the
                // telemetry event alone.
                ++task.handedOnActions;
            }
        }
    }
    // A selected match that no planned action took (its item no longer applies, its folder moved away since
    // the scan, say) ends as a failure too: it never just drops out of the clean.
    for (const ScanEngine::ActionResult& result : now.results) {
        if (!now.checked.contains(result.id))
            continue;
        // Protected matches are passed over without becoming failures. A file refused above keeps
        // its first reason, such as the running app, instead of being called changed.
        for (const File& file : result.matches)
            if (!file.isProtected && !task.itemIDsByPath.contains(file.path) && !task.refusals.contains(file.path))
                refuse({file}, QStringLiteral("clean.error.fileChanged"));
    }
}

void CleanupCleanFlow::cancel()
{
    // Only raises the flag. The phase stays `cleaning` until the work under way returns and the
    // next step sees the flag, and complete() then chooses the phase.
    if (state_.state().phase == CleanupPhase::cleaning && cancellation_)
        cancellation_->cancel();
}

// Judged by where the file lay before the clean, from its path alone. addStage() and
// recordCleanupEvent() both split their bytes by this answer, so the record and the history agree.
bool CleanupCleanFlow::deletedOutright(const QString& path) const
{
    // What lay directly in the Trash (the helper's below the home too), or directly in a mounted volume's own
    // Trash; everything else was moved to a Trash.
    return CleanExecutor::liesDirectlyIn(path, context_.trashFolder()) ||
           CleanExecutor::liesDirectlyIn(path, Trash::homeTrashFolder(context_.workingHome())) ||
           CleanExecutor::liesDirectlyInVolumeTrash(path);
}

// Adds one stage's result to the record. It sums, so each result must be passed exactly once: the
// merged user batches once, then the helper's two results.
void CleanupCleanFlow::addStage(Task& task, const CleanResult& result)
{
    for (auto it = result.freedBytesByPath.begin(); it != result.freedBytesByPath.end(); ++it)
        task.freedByPath[it.key()] += it.value();
    state_.update([&](CleanupState& s) {
        // Takes the whole stage, while the loop divides it by path. With 5 MB moved from a cache
        // and 3 MB deleted from the Trash, the total is 8 MB, movedToTrashBytes 5 and deletedBytes
        // 3.
        s.lastClean.trashedBytes += result.freedBytes;
        for (auto it = result.freedBytesByPath.begin(); it != result.freedBytesByPath.end(); ++it) {
            s.lastClean.freedBytesByCategory[task.categoryIDsByPath.value(it.key())] += it.value();
            if (deletedOutright(it.key())) {
                s.lastClean.deletedBytes += it.value();
                continue;
            }
            // A rename within one file system changes the path but keeps device and inode. The
            // entry is therefore stored by that pair, which completeEmptyTrash() and
            // recheckTrash() look for later.
            s.lastClean.movedToTrashBytes += it.value();
            // Every cleaned file had its identity checked, so it has one.
            if (const auto identity = task.identitiesByPath.value(it.key()))
                s.lastClean.inTrash.append({identity->device, identity->inode, it.value()});
        }
        s.lastClean.cleanedCount += result.cleanedCount;
        mergeInto(s.lastClean.cleanFailures, result.failures);
        // Where each file went, so emptying the Trash reaches it wherever that is.
        if (!result.trashedTo.isEmpty()) {
            for (const File& file : task.userFiles) {
                const auto went = result.trashedTo.constFind(file.path);
                if (went == result.trashedTo.constEnd())
                    continue;
                // The copy keeps the scan's identity and sizes and changes only the place, so the
                // file can be found again where it now lies.
                File moved = file;
                moved.path = went.value();
                moved.url = QUrl::fromLocalFile(went.value());
                s.lastClean.movedToTrash.append(moved);
            }
        }
        // Several batches can report the same problem; it is listed once.
        for (const QString& problem : result.trashProblems)
            if (!s.lastClean.trashProblems.contains(problem))
                s.lastClean.trashProblems.append(problem);
    });
}

// `end` is how many user files were handed on so far. Each finished batch calls this again with
// the new end: 450 files give calls with 0, 200, 400 and 450, and the last one closes the stage.
void CleanupCleanFlow::runUserBatch(std::shared_ptr<Task> task, qsizetype end)
{
    const qsizetype count = task->userFiles.size();
    // A cancel seen with files still left marks the clean as cancelled here. One that came during
    // the last batch finds none left, and runHelperStage() picks it up.
    if (end >= count || task->flag->isCancelled()) {
        if (end < count)
            state_.update([](CleanupState& s) { s.lastClean.cleanCancelled = true; });
        addStage(*task, task->user);
        runHelperStage(std::move(task));
        return;
    }
    const qsizetype next = std::min(count, end + kUserBatch);
    // The work gets copies of the batch, the folder and the flag, so it reads neither the task nor
    // the state while it runs.
    const QList<File> batch = task->userFiles.mid(end, next - end);
    auto executor = task->executor;
    const QString trash = task->trashFolder;
    const std::shared_ptr<const CancellationFlag> flag = task->flag;
    executor->submit(
        [batch, trash, flag](CleanExecutor& executor) {
            return executor.clean(batch, trash, &CleanExecutor::permanentlyRemoveItem, flag);
        },
        this,
        [this, task, next](const CleanResult& result) {
            // Set when the batch is back, together with its result, so the two always describe the
            // same files.
            task->handedOnUserFiles = next;
            task->user.merge(result);
            // Files that a cancelled batch did not reach are not completed: if the batch from 200
            // to 400 left 150 untouched, the count is 400 - 150 = 250.
            state_.update([&](CleanupState& s) { s.cleanCompletedFiles = int(next - result.notReached.size()); });
            runUserBatch(task, next);
        });
}

void CleanupCleanFlow::runHelperStage(std::shared_ptr<Task> task)
{
    // The flag is read once more: a cancel during the last batch still keeps the helper out.
    if (!state_.state().lastClean.cleanCancelled && task->flag->isCancelled())
        state_.update([](CleanupState& s) { s.lastClean.cleanCancelled = true; });
    // Without files for the helper, or after a cancel, the registration is skipped, and with it
    // any password prompt.
    if (state_.state().lastClean.cleanCancelled || (task->systemFiles.isEmpty() && task->volumeGroups.isEmpty())) {
        complete(task);
        return;
    }
    // Set before the registration, so files that fail because the helper was not granted still
    // belong to this clean's history event.
    task->helperStageReached = true;
    // The registration may wait for the administrator's password: the window keeps going and says so,
    // and Cancel ends the prompt.
    state_.update([](CleanupState& s) { s.awaitingHelperAuthorization = true; });
    task->client->registerInBackground(
        false, this,
        [this, task](const HelperClient::RegistrationOutcome& outcome) {
            state_.update([&](CleanupState& s) {
                s.awaitingHelperAuthorization = false;
                // In the Store edition the helper never counts as ready, whatever the registration
                // reports.
                s.helperReady = !context_.isStoreEdition() && outcome.status == HelperServiceStatus::enabled;
            });
            runHelperFiles(task);
        },
        task->flag);
}

void CleanupCleanFlow::runHelperFiles(std::shared_ptr<Task> task)
{
    // Without the helper, each of its files becomes a failure with the same text, whether the
    // registration failed or was cancelled, and the clean still ends through complete().
    if (!state_.state().helperReady || task->flag->isCancelled()) {
        // A cancel at the prompt leaves the system files as they are, said for each of them.
        if (task->flag->isCancelled())
            state_.update([](CleanupState& s) { s.lastClean.cleanCancelled = true; });
        const QString text = context_.languages().localized(QStringLiteral("clean.error.helperRequired"));
        state_.update([&](CleanupState& s) {
            for (const File& file : task->systemFiles + task->volumeFiles)
                s.lastClean.cleanFailures.insert(file.path, text);
        });
        complete(task);
        return;
    }
    auto executor = task->executor;
    HelperClient* client = task->client;
    const auto systemFiles = task->systemFiles;
    const auto groups = task->volumeGroups;
    const auto flag = task->flag;
    // The lambda holds the shared flag, which keeps the plain pointer passed to
    // emptyVolumeTrashes() valid for the whole call. A part without files leaves its result as
    // constructed.
    executor->submit(
        [client, systemFiles, groups, flag](CleanExecutor& executor) {
            std::pair<CleanResult, CleanResult> results;
            if (!systemFiles.isEmpty())
                results.first = executor.trashViaHelper(systemFiles, *client);
            if (!groups.isEmpty())
                results.second = executor.emptyVolumeTrashes(groups, *client, flag.get());
            return results;
        },
        this,
        [this, task](const std::pair<CleanResult, CleanResult>& results) {
            addStage(*task, results.first);
            addStage(*task, results.second);
            complete(task);
        });
}

// Closes the clean, once on each route through the stages. Every result must be in the record by
// now, since the log, the totals and the history are all taken from it.
void CleanupCleanFlow::complete(const std::shared_ptr<Task>& task)
{
    // A copy, so the updates below cannot change the numbers being reported.
    const CleanRecord record = state_.state().lastClean;
    const QString failures = QString::number(record.cleanFailures.size());
    if (context_.telemetryEnabled()) {
        trackEvent(QStringLiteral("clean.completed"),
                   {{QStringLiteral("actions"), QString::number(task->handedOnActions)},
                    {QStringLiteral("items"), QString::number(record.cleanedCount)},
                    {QStringLiteral("mb"), QString::number(record.trashedBytes / 1000000)},
                    {QStringLiteral("failures"), failures}},
                   context_.services().telemetry);
    }
    context_.log().append(kCleanCategory, QStringLiteral("clean.completed count=%1 bytes=%2 failures=%3")
                                              .arg(record.cleanedCount)
                                              .arg(record.trashedBytes)
                                              .arg(failures));
    // A clean that removed nothing neither touches the lifetime total nor counts as the first
    // completed one.
    if (record.cleanedCount > 0) {
        const qint64 total = state_.state().totalCleanedBytes + record.trashedBytes;
        state_.update([&](CleanupState& s) { s.totalCleanedBytes = total; });
        context_.standardDefaults().set(kTotalCleanedBytesKey, total);
        context_.standardDefaults().set(QStringLiteral("promo.hasCompletedFirstClean"), true);
    }
    // Read before the phase changes, so the free space is in the state when the done phase begins.
    recordFreeSpaceAfterClean();
    // The files some stage took on: those a cancellation kept back were neither moved nor failed.
    QList<File> handled = task->userFiles.mid(0, task->handedOnUserFiles);
    // In the example of 450 files cancelled in the second batch, 400 were handed on and 150 kept
    // back, which leaves 250 for the event.
    const QSet<QString> keptBack(task->user.notReached.begin(), task->user.notReached.end());
    handled.removeIf([&](const File& file) { return keptBack.contains(file.path); });
    // Successes and failures alike; recordCleanupEvent() tells them apart by the failures.
    if (task->helperStageReached)
        handled += task->systemFiles + task->volumeFiles;
    recordCleanupEvent(CleanupTrigger::bulk, record.trashedBytes, record.cleanedCount, record.cleanFailures, handled,
                       task->itemIDsByPath, task->freedByPath, task->volumeBefore);
    // Cancelled before anything was cleaned, the user returns to the results with a notice. If
    // even one file was cleaned, the done phase shows what was achieved.
    if (record.cleanCancelled && record.cleanedCount == 0) {
        const QString notice = context_.languages().localized(QStringLiteral("done.cancelled"));
        state_.update([&](CleanupState& s) {
            s.phase = CleanupPhase::results;
            s.singleCleanNotice = notice;
        });
    } else {
        state_.update([](CleanupState& s) { s.phase = CleanupPhase::done; });
    }
}

void CleanupCleanFlow::recordFreeSpaceAfterClean()
{
    // Stays empty in the Store edition while no home folder is authorized; the disk is not asked
    // then.
    std::optional<DiskSpace::Snapshot> snapshot;
    if (!context_.isStoreEdition() || context_.authorizedHome)
        snapshot = context_.services().diskSnapshot(context_.workingHome());
    state_.update([&](CleanupState& s) {
        // Both values are cleared, so a missing reading cannot leave those of an earlier clean
        // standing.
        if (!snapshot) {
            s.freeBytesAfterClean.reset();
            s.purgeableAfterClean = 0;
            return;
        }
        s.freeBytesAfterClean = snapshot->availableBytes;
        // Linux keeps no purgeable space: the two readings are equal there.
        s.purgeableAfterClean = std::max<qint64>(0, snapshot->importantUsageBytes - snapshot->availableBytes);
    });
}

// Writes one history event. The totals always go in; the split into moved and deleted bytes and
// the item ids are added only when the files bear the totals out.
void CleanupCleanFlow::recordCleanupEvent(CleanupTrigger trigger, qint64 processedBytes, int succeededCount,
                                          const QHash<QString, QString>& failures, const QList<File>& files,
                                          const QHash<QString, QString>& itemIDsByPath,
                                          const QHash<QString, qint64>& freedByPath,
                                          const std::optional<HistoryDiskReading>& volumeBefore)
{
    HistoryStore* history = context_.history();
    if (!history)
        return;
    CleanupEvent event;
    event.id = QUuid::createUuid();
    event.finishedAt = context_.services().now();
    event.sourceScanID = context_.sourceScanID;
    event.trigger = trigger;
    event.processedBytes = processedBytes;
    event.succeededCount = succeededCount;
    // Counts all failures, including files refused in plan() that are not among `files`.
    event.failedCount = failures.size();
    event.volumeBefore = volumeBefore;
    // Read at the time of the call, so the removal must be finished by then.
    event.volumeAfter = context_.homeVolumeReading();

    qint64 succeededBytes = 0;
    qint64 outright = 0;
    qsizetype succeeded = 0;
    bool allMapped = true;
    QSet<QString> itemIDs;
    for (const File& file : files) {
        // Any file without a failure counts as succeeded, so the caller must leave out files that
        // were not reached.
        if (failures.contains(file.path))
            continue;
        ++succeeded;
        // A deletion counts what it set free, which can be less than the scan expected.
        const qint64 bytes = freedByPath.value(file.path, file.reclaimableBytes);
        succeededBytes += bytes;
        if (deletedOutright(file.path))
            outright += bytes;
        if (const auto id = itemIDsByPath.constFind(file.path); id != itemIDsByPath.constEnd())
            itemIDs.insert(id.value());
        else
            allMapped = false;
    }
    // The totals are checked against a recount by file. A total of 8 MB with 3 MB deleted outright
    // gives 5 MB moved; if the files added up to 7 MB, the split would stay unset rather than
    // contradict the total.
    if (processedBytes == succeededBytes && processedBytes - outright >= 0 && succeededCount == succeeded) {
        event.movedToTrashBytes = processedBytes - outright;
        event.permanentlyDeletedBytes = outright;
        // One file without an item leaves the list out, since it would be incomplete.
        if (allMapped) {
            QStringList ids(itemIDs.begin(), itemIDs.end());
            // A QSet has no fixed order; sorting makes equal sets give equal lists.
            ids.sort();
            event.successfulItemIDs = ids;
        }
    }
    history->recordCleanup(event);
}

// ---- the done phase ----

void CleanupCleanFlow::reviewFailures()
{
    // Goes back from the done phase to the results with what failed. If checked A failed on one of
    // three files, it stays checked with that one; checked B, fully cleaned, disappears; unchecked
    // C stays whole and unchecked.
    const CleanupState& now = state_.state();
    const QHash<QString, QString>& failures = now.lastClean.cleanFailures;
    if (now.phase != CleanupPhase::done || failures.isEmpty())
        return;
    QSet<QString> selection;
    QList<ScanEngine::ActionResult> kept;
    for (const ScanEngine::ActionResult& result : now.results) {
        if (!now.checked.contains(result.id)) {
            kept.append(result);
            continue;
        }
        ScanEngine::ActionResult failedOnly = result;
        failedOnly.matches.clear();
        for (const File& file : result.matches)
            if (failures.contains(file.path))
                failedOnly.matches.append(file);
        if (failedOnly.matches.isEmpty())
            continue;
        selection.insert(result.id);
        kept.append(failedOnly);
    }
    // `now` and `failures` refer into the state, so both lists are finished before this update
    // replaces the results.
    state_.update([&](CleanupState& s) {
        s.results = kept;
        s.checked = selection;
        s.phase = CleanupPhase::results;
    });
}

void CleanupCleanFlow::emptyTrash()
{
    // One emptying at a time: the flag set below holds off another run and any recheck until the
    // outcome is recorded.
    if (state_.state().phase != CleanupPhase::done || state_.state().emptyingTrash)
        return;
    const auto trash = queries().trashItemAndAction();
    if (!trash)
        return;
    state_.update([](CleanupState& s) {
        s.emptyingTrash = true;
        s.trashEmptiedBytes = 0;
        s.trashEmptiedBytesByTrash.clear();
    });

    // Every action of the Trash item: the user's own Trash and those of the other mounts.
    const RuleItem item = trash->first;
    // What the work needs is copied here, because the state may change while the executor is busy.
    const CleanupRuleSet rules = state_.state().rules;
    const HomeDirectoryScope scope = context_.isStoreEdition() ? HomeDirectoryScope::authorized(context_.authorizedHome)
                                                               : HomeDirectoryScope::current();
    const std::shared_ptr<CleanExecutor> executor = context_.newExecutor();
    const QString folder = context_.trashFolder();
    const QList<File> moved = state_.state().lastClean.movedToTrash;
    const std::shared_ptr<const MountInfo> mounts = context_.mounts();
    auto snapshot = context_.services().diskSnapshot;
    const QString home = context_.homeFolder();
    // Brings the contents, the reading and the outcome back together, so the callback has all it
    // needs for the account.
    struct Found {
        TrashContents contents;
        std::optional<HistoryDiskReading> before;
        CleanResult cleaned;
    };
    executor->submit(
        [rules, scope, item, folder, moved, mounts, snapshot, home](CleanExecutor& executor) {
            Found found;
            found.contents = TrashContents::gather(rules, scope, item, moved, folder, mounts);
            if (!found.contents.entries.isEmpty()) {
                // The volume is read between gathering and deleting, and only when there is
                // something to delete.
                found.before = historyReading(snapshot(home));
                found.cleaned = executor.clean(found.contents.entries, folder, &CleanExecutor::permanentlyRemoveItem);
            }
            // Records left without their item go too, also from a Trash that held nothing else.
            for (const QString& trashFolder : found.contents.folders)
                Trash::removeOrphanRecords(trashFolder);
            return found;
        },
        this,
        [this, item](const Found& found) {
            // Nothing was found, so no event or log line is written, but the free space is read
            // again and the flag is released.
            if (found.contents.entries.isEmpty()) {
                recordFreeSpaceAfterClean();
                state_.update([](CleanupState& s) {
                    s.lastClean.inTrash.clear();  // an empty Trash holds nothing of this clean
                    s.emptyingTrash = false;
                });
                return;
            }
            completeEmptyTrash(item, found.contents.entries, found.before, found.cleaned);
        });
}

// Accounts for an emptying that found entries: what the Trash still holds, the totals, the log and
// a history event of its own.
void CleanupCleanFlow::completeEmptyTrash(const RuleItem& item, const QList<File>& found,
                                          const std::optional<HistoryDiskReading>& before, const CleanResult& result)
{
    QHash<QString, QString> failures;
    mergeInto(failures, result.failures);
    // What of this clean the Trash still holds: the entries of its files the run found and could not delete.
    // One the run did not find was restored or removed meanwhile.
    QSet<std::pair<std::int64_t, std::uint64_t>> left;
    // If the clean moved A, B and C, and the run found A and B but deleted only A, then B alone is
    // left: A is gone and C was not there.
    for (const File& file : found)
        if (file.fileIdentity && !result.freedBytesByPath.contains(file.path))
            left.insert({file.fileIdentity->device, file.fileIdentity->inode});
    // The trashEmptied values describe this run; emptiedBytes and cleanedCount add to the clean's
    // record, so a second emptying builds on the first.
    state_.update([&](CleanupState& s) {
        s.trashEmptiedBytes = result.freedBytes;
        s.trashEmptiedBytesByTrash = TrashContents::bytesByTrash(result.freedBytesByPath);
        s.lastClean.emptiedBytes += result.freedBytes;
        s.lastClean.inTrash.removeIf([&](const CleanRecord::InTrash& item) {
            return !left.contains({item.device, item.inode});
        });
        s.lastClean.cleanedCount += result.cleanedCount;
        mergeInto(s.lastClean.cleanFailures, result.failures);
    });
    if (context_.telemetryEnabled()) {
        trackEvent(QStringLiteral("clean.emptyTrash"),
                   {{QStringLiteral("items"), QString::number(result.cleanedCount)},
                    {QStringLiteral("mb"), QString::number(result.freedBytes / 1000000)}},
                   context_.services().telemetry);
    }
    context_.log().append(kCleanCategory, QStringLiteral("empty.trash count=%1 bytes=%2 failures=%3")
                                              .arg(result.cleanedCount)
                                              .arg(result.freedBytes)
                                              .arg(failures.size()));
    recordFreeSpaceAfterClean();
    QHash<QString, QString> itemIDs;
    // All entries are booked on the Trash item, so the event can name its item.
    for (const File& file : found)
        itemIDs.insert(file.path, item.id);
    recordCleanupEvent(CleanupTrigger::emptyTrash, result.freedBytes, result.cleanedCount, failures, found, itemIDs,
                       result.freedBytesByPath, before);
    // Released last, when the record and the event are complete.
    state_.update([](CleanupState& s) { s.emptyingTrash = false; });
}

// Looks again at which of the files this clean moved are still in the Trash, and drops from the
// account those that left it, for instance because they were restored.
void CleanupCleanFlow::recheckTrash()
{
    const CleanupState& now = state_.state();
    if (now.phase != CleanupPhase::done || now.emptyingTrash || now.lastClean.movedToTrash.isEmpty())
        return;
    // Calls during a running check are folded into one: however many arrive, a single further
    // check follows.
    if (recheckRunning_) {
        recheckAgain_ = true;
        return;
    }
    recheckRunning_ = true;
    // Kept as a copy, both for the worker and to tell afterwards whether the state still speaks of
    // the same files.
    const QList<File> moved = now.lastClean.movedToTrash;
    whenReady(Workers::compute([moved] { return TrashContents::stillThere(moved); }), this,
              [this, moved](const QList<File>& there) {
                  // Cleared before anything else, or the repeated call at the end would see a
                  // check still running and only ask for another.
                  recheckRunning_ = false;
                  const CleanupState& current = state_.state();
                  // An emptying or another clean since then has its own account of the Trash.
                  if (current.phase == CleanupPhase::done && !current.emptyingTrash &&
                      current.lastClean.movedToTrash == moved) {
                      // `went` holds the files whose new place is known, `left` those still there;
                      // an entry is dropped when it is in the first and not in the second.
                      QSet<std::pair<std::int64_t, std::uint64_t>> went;
                      QSet<std::pair<std::int64_t, std::uint64_t>> left;
                      for (const File& file : moved)
                          if (file.fileIdentity)
                              went.insert({file.fileIdentity->device, file.fileIdentity->inode});
                      for (const File& file : there)
                          left.insert({file.fileIdentity->device, file.fileIdentity->inode});
                      // What went where the clean cannot say (the helper's moves) stays counted.
                      const auto gone = [&](const CleanRecord::InTrash& item) {
                          const std::pair<std::int64_t, std::uint64_t> key{item.device, item.inode};
                          return went.contains(key) && !left.contains(key);
                      };
                      // The state is updated only when an entry really goes, so a check that finds
                      // nothing new causes no change.
                      if (std::any_of(current.lastClean.inTrash.begin(), current.lastClean.inTrash.end(), gone))
                          state_.update([&](CleanupState& s) { s.lastClean.inTrash.removeIf(gone); });
                  }
                  // The request is cleared as it is read, so one request leads to one repeat; the
                  // repeat tests the phase and the flags anew.
                  if (std::exchange(recheckAgain_, false))
                      recheckTrash();
              });
}

}  // namespace tarnwick
