#include "cleanup/CleanExecutor.h"
#include "cleanup/CleanupStore.h"
#include "cleanup/HelperClient.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "history/HistoryStore.h"
#include "platform/Defaults.h"
#include "platform/Trash.h"

#include <QDir>
#include <QRegularExpression>

namespace tarnwick {
namespace {

const QString kCleanCategory = QStringLiteral("clean");
constexpr qsizetype kUserBatch = 200;

using File = ScanEngine::MatchedFile;

std::optional<HistoryDiskReading> reading(const std::optional<DiskSpace::Snapshot>& snapshot)
{
    if (!snapshot)
        return std::nullopt;
    return HistoryDiskReading{snapshot->availableBytes, snapshot->importantUsageBytes, snapshot->totalBytes};
}

void mergeInto(QHash<QString, QString>& into, const QMap<QString, QString>& from)
{
    for (auto it = from.begin(); it != from.end(); ++it)
        into.insert(it.key(), it.value());
}

}  // namespace

std::optional<QString> volumeTrashFolder(const QString& path)
{
    static const QRegularExpression shape(QStringLiteral("^(/.+/\\.Trash-[0-9]+/files)/[^/]"));
    if (!path.startsWith(u'/'))
        return std::nullopt;
    const QString clean = QDir::cleanPath(path);
    const auto match = shape.match(clean);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

std::optional<QString> macVolumeTrashFolder(const QString& path)
{
    const QStringList pieces = path.split(u'/', Qt::SkipEmptyParts);
    if (pieces.size() > 4 && pieces[0] == QLatin1String("Volumes") && pieces[2] == QLatin1String(".Trashes"))
        return u'/' + pieces.mid(0, 4).join(u'/');
    return std::nullopt;
}

// The working data of one clean; shared with the work on the executor's thread, so nothing dangles when the
// store goes first.
struct CleanupStore::CleanTask {
    std::optional<HistoryDiskReading> volumeBefore;
    std::shared_ptr<CleanExecutor> executor;
    QList<File> userFiles;
    QList<File> systemFiles;
    QMap<QString, QList<File>> volumeGroups;
    QList<File> volumeFiles;
    QHash<QString, QString> itemIDsByPath;
    int handedOnActions = 0;
    CleanResult user;
    QString trashFolder;
    std::shared_ptr<CancellationFlag> flag;
    HelperClient* client = nullptr;
};

QString CleanupStore::workingHome() const
{
    if (isStoreEdition() && authorizedHome_)
        return *authorizedHome_;
    return homeFolder();
}

// One executor per clean and per empty-Trash run.
std::shared_ptr<CleanExecutor> CleanupStore::newExecutor() const
{
    if (services_.makeExecutor)
        return services_.makeExecutor();
    CleanExecutor::Dependencies deps;
    deps.home = workingHome();
    LanguageStore* store = &languages();
    deps.localize = [store](const QString& key) { return store->localized(key); };
    return std::make_shared<CleanExecutor>(std::move(deps));
}

QString CleanupStore::trashFolder() const { return Trash::userTrashFolder(workingHome()); }

QString CleanupStore::displayPath(const QString& path) const
{
    if (isStoreEdition() && !authorizedHome_)
        return path;
    QString home = workingHome();
    while (home.endsWith(u'/'))
        home.chop(1);
    // Only a whole leading component: "/home/ann" must not shorten "/home/anna" or "/x/home/ann".
    if (home.isEmpty())
        return path;
    if (path == home)
        return QStringLiteral("~");
    if (path.startsWith(home + u'/'))
        return u'~' + path.mid(home.size());
    return path;
}

void CleanupStore::clean(bool confirmed)
{
    if (state_.phase != Phase::results || state_.singleCleaningActionID || state_.checked.isEmpty() ||
        (!confirmed && needsCleanConfirmation()))
        return;
    setCleaningIncludesSystem(selectionIncludesSystemItems());
    setPhase(Phase::cleaning);

    auto task = std::make_shared<CleanTask>();
    task->volumeBefore = reading(services_.diskSnapshot(homeFolder()));
    task->executor = newExecutor();
    task->client = services_.helperClient ? services_.helperClient : &HelperClient::shared();
    setTrashedBytes(0);
    setCleanedCount(0);
    setCleanFailures({});

    QHash<QString, QString> failures;
    const auto refuse = [&](const QList<File>& files, const QString& key) {
        const QString text = languages().localized(key);
        for (const File& file : files)
            failures.insert(file.path, text);
    };
    for (const RuleCategory& category : sortedCategories()) {
        for (const RuleItem& item : applicableItems(category)) {
            const bool running = isDetectedAppRunning(item);
            const bool blocked = blockedWhileRunningItemIDs.contains(item.id) && running;
            for (const RuleAction& action : plannedActions(item)) {
                if (!state_.checked.contains(action.id))
                    continue;
                const auto found = std::find_if(state_.results.begin(), state_.results.end(),
                                                [&](const ScanEngine::ActionResult& r) { return r.id == action.id; });
                if (found == state_.results.end())
                    continue;
                const QList<File>& matches = found->matches;
                if (blocked || (running && !state_.cleanupPriorityEnabled)) {
                    refuse(matches, QStringLiteral("item.running"));
                    continue;
                }
                const PermissionTier tier = item.effectiveTier(action);
                if (tier == PermissionTier::fda && !state_.fdaGranted) {
                    refuse(matches, QStringLiteral("results.fdaNeeded"));
                    continue;
                }
                if (tier == PermissionTier::system && isMountedVolumeTrashAction(action)) {
                    for (const File& file : matches) {
                        const auto folder = volumeTrashFolder(file.path);
                        if (!folder) {
                            refuse({file}, QStringLiteral("clean.error.fileChanged"));
                            continue;
                        }
                        task->volumeGroups[*folder].append(file);
                        task->volumeFiles.append(file);
                        task->itemIDsByPath.insert(file.path, item.id);
                    }
                } else {
                    QList<File>& stage = tier == PermissionTier::system ? task->systemFiles : task->userFiles;
                    for (const File& file : matches) {
                        stage.append(file);
                        task->itemIDsByPath.insert(file.path, item.id);
                    }
                }
                ++task->handedOnActions;
            }
        }
    }
    // A selected match that no planned action took (its item no longer applies, its folder moved away since
    // the scan, say) ends as a failure too: it never just drops out of the clean.
    for (const ScanEngine::ActionResult& result : state_.results) {
        if (!state_.checked.contains(result.id))
            continue;
        for (const File& file : result.matches)
            if (!file.isProtected && !task->itemIDsByPath.contains(file.path) && !failures.contains(file.path))
                refuse({file}, QStringLiteral("clean.error.fileChanged"));
    }
    setCleanFailures(failures);
    setCleanTotalFiles(int(task->userFiles.size()));
    setCleanCompletedFiles(0);
    setCleanCancelled(false);
    task->flag = std::make_shared<CancellationFlag>();
    setCleanCancellation(task->flag);
    task->trashFolder = trashFolder();
    runUserBatch(task, 0);
}

void CleanupStore::cancelClean()
{
    if (state_.phase == Phase::cleaning && cleanCancellation_)
        cleanCancellation_->cancel();
}

void CleanupStore::runUserBatch(std::shared_ptr<CleanTask> task, qsizetype end)
{
    const qsizetype count = task->userFiles.size();
    if (end >= count || task->flag->isCancelled()) {
        if (end < count)
            setCleanCancelled(true);
        setTrashedBytes(state_.lastClean.trashedBytes + task->user.freedBytes);
        setCleanedCount(state_.lastClean.cleanedCount + task->user.cleanedCount);
        QHash<QString, QString> failures = state_.lastClean.cleanFailures;
        mergeInto(failures, task->user.failures);
        setCleanFailures(failures);
        runHelperStage(std::move(task));
        return;
    }
    const qsizetype next = std::min(count, end + kUserBatch);
    const QList<File> batch = task->userFiles.mid(end, next - end);
    auto executor = task->executor;
    const QString trash = task->trashFolder;
    executor->submit(
        [batch, trash](CleanExecutor& executor) {
            return executor.clean(batch, trash, &CleanExecutor::permanentlyRemoveItem);
        },
        this,
        [this, task, next](const CleanResult& result) {
            task->user.merge(result);
            setCleanCompletedFiles(int(next));
            runUserBatch(task, next);
        });
}

void CleanupStore::runHelperStage(std::shared_ptr<CleanTask> task)
{
    // The flag is read once more: a cancel during the last batch still keeps the helper out.
    if (!state_.lastClean.cleanCancelled && task->flag->isCancelled())
        setCleanCancelled(true);
    if (state_.lastClean.cleanCancelled || (task->systemFiles.isEmpty() && task->volumeGroups.isEmpty())) {
        completeClean(task);
        return;
    }
    (void)task->client->registerIfNeeded(false);
    refreshPermissions();
    if (!state_.helperReady) {
        QHash<QString, QString> failures = state_.lastClean.cleanFailures;
        const QString text = languages().localized(QStringLiteral("clean.error.helperRequired"));
        for (const File& file : task->systemFiles + task->volumeFiles)
            failures.insert(file.path, text);
        setCleanFailures(failures);
        completeClean(task);
        return;
    }
    auto executor = task->executor;
    HelperClient* client = task->client;
    const auto systemFiles = task->systemFiles;
    const auto groups = task->volumeGroups;
    const auto flag = task->flag;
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
            for (const CleanResult& result : {results.first, results.second}) {
                setTrashedBytes(state_.lastClean.trashedBytes + result.freedBytes);
                setCleanedCount(state_.lastClean.cleanedCount + result.cleanedCount);
                QHash<QString, QString> failures = state_.lastClean.cleanFailures;
                mergeInto(failures, result.failures);
                setCleanFailures(failures);
            }
            completeClean(task);
        });
}

void CleanupStore::completeClean(const std::shared_ptr<CleanTask>& task)
{
    const QString failures = QString::number(state_.lastClean.cleanFailures.size());
    if (telemetryEnabled()) {
        trackEvent(QStringLiteral("clean.completed"),
                   {{QStringLiteral("actions"), QString::number(task->handedOnActions)},
                    {QStringLiteral("items"), QString::number(state_.lastClean.cleanedCount)},
                    {QStringLiteral("mb"), QString::number(state_.lastClean.trashedBytes / 1000000)},
                    {QStringLiteral("failures"), failures}},
                   services_.telemetry);
    }
    log().append(kCleanCategory, QStringLiteral("clean.completed count=%1 bytes=%2 failures=%3")
                                     .arg(state_.lastClean.cleanedCount)
                                     .arg(state_.lastClean.trashedBytes)
                                     .arg(failures));
    if (state_.lastClean.cleanedCount > 0) {
        setTotalCleanedBytes(state_.totalCleanedBytes + state_.lastClean.trashedBytes);
        standardDefaults().set(totalCleanedBytesKey, state_.totalCleanedBytes);
        standardDefaults().set(QStringLiteral("promo.hasCompletedFirstClean"), true);
    }
    recordFreeSpaceAfterClean();
    recordCleanupEvent(CleanupTrigger::bulk, state_.lastClean.trashedBytes, state_.lastClean.cleanedCount, state_.lastClean.cleanFailures,
                       task->userFiles + task->systemFiles + task->volumeFiles, task->itemIDsByPath,
                       task->volumeBefore);
    if (state_.lastClean.cleanCancelled && state_.lastClean.cleanedCount == 0) {
        setPhase(Phase::results);
        setSingleCleanNotice(languages().localized(QStringLiteral("done.cancelled")));
    } else {
        setPhase(Phase::done);
    }
}

void CleanupStore::recordFreeSpaceAfterClean()
{
    std::optional<DiskSpace::Snapshot> snapshot;
    if (!isStoreEdition() || authorizedHome_)
        snapshot = services_.diskSnapshot(workingHome());
    if (!snapshot) {
        setFreeBytesAfterClean(std::nullopt);
        setPurgeableAfterClean(0);
        return;
    }
    setFreeBytesAfterClean(snapshot->availableBytes);
    // Linux keeps no purgeable space: the two readings are equal there.
    setPurgeableAfterClean(std::max<qint64>(0, snapshot->importantUsageBytes - snapshot->availableBytes));
}

void CleanupStore::recordCleanupEvent(CleanupTrigger trigger, qint64 processedBytes, int succeededCount,
                                      const QHash<QString, QString>& failures, const QList<File>& files,
                                      const QHash<QString, QString>& itemIDsByPath,
                                      const std::optional<HistoryDiskReading>& volumeBefore)
{
    if (!historyStore_)
        return;
    CleanupEvent event;
    event.id = QUuid::createUuid();
    event.finishedAt = services_.now();
    event.sourceScanID = sourceScanID_;
    event.trigger = trigger;
    event.processedBytes = processedBytes;
    event.succeededCount = succeededCount;
    event.failedCount = failures.size();
    event.volumeBefore = volumeBefore;
    event.volumeAfter = reading(services_.diskSnapshot(homeFolder()));

    const QString trash = trashFolder();
    const QString helpersTrash = Trash::homeTrashFolder(workingHome());
    qint64 succeededBytes = 0;
    qint64 outright = 0;
    qsizetype succeeded = 0;
    bool allMapped = true;
    QSet<QString> itemIDs;
    for (const File& file : files) {
        if (failures.contains(file.path))
            continue;
        ++succeeded;
        succeededBytes += file.reclaimableBytes;
        // Deleted outright: what lay directly in the Trash (the helper's below the home too), or directly in a
        // mounted volume's own Trash.
        if (CleanExecutor::liesDirectlyIn(file.path, trash) || CleanExecutor::liesDirectlyIn(file.path, helpersTrash) ||
            CleanExecutor::liesDirectlyInVolumeTrash(file.path))
            outright += file.reclaimableBytes;
        if (const auto id = itemIDsByPath.constFind(file.path); id != itemIDsByPath.constEnd())
            itemIDs.insert(id.value());
        else
            allMapped = false;
    }
    if (processedBytes == succeededBytes && processedBytes - outright >= 0 && succeededCount == succeeded) {
        event.movedToTrashBytes = processedBytes - outright;
        event.permanentlyDeletedBytes = outright;
        if (allMapped) {
            QStringList ids(itemIDs.begin(), itemIDs.end());
            ids.sort();
            event.successfulItemIDs = ids;
        }
    }
    historyStore_->recordCleanup(event);
}

}  // namespace tarnwick

namespace tarnwick {

CleanupStore::CleanOutcome CleanupStore::cleanOutcome() const { return state_.lastClean.cleanOutcome(); }

qint64 CleanupStore::cleanedBytes(const RuleCategory& category) const { return queries().cleanedBytes(category); }

void CleanupStore::reviewFailures()
{
    if (state_.phase != Phase::done || state_.lastClean.cleanFailures.isEmpty())
        return;
    QSet<QString> selection;
    QList<ScanEngine::ActionResult> kept;
    for (const ScanEngine::ActionResult& result : state_.results) {
        if (!state_.checked.contains(result.id)) {
            kept.append(result);
            continue;
        }
        ScanEngine::ActionResult failedOnly = result;
        failedOnly.matches.clear();
        for (const File& file : result.matches)
            if (state_.lastClean.cleanFailures.contains(file.path))
                failedOnly.matches.append(file);
        if (failedOnly.matches.isEmpty())
            continue;
        selection.insert(result.id);
        kept.append(failedOnly);
    }
    setResults(kept);
    setChecked(selection);
    setPhase(Phase::results);
}

std::optional<std::pair<RuleItem, RuleAction>> CleanupStore::trashItemAndAction() const
{
    return queries().trashItemAndAction();
}

void CleanupStore::emptyTrash()
{
    if (state_.phase != Phase::done || state_.emptyingTrash)
        return;
    const auto trash = trashItemAndAction();
    if (!trash)
        return;
    setEmptyingTrash(true);
    setTrashEmptiedBytes(0);

    const RuleItem item = trash->first;
    const RuleAction action = trash->second;
    const CleanupRuleSet rules = state_.rules;
    const HomeDirectoryScope scope =
        isStoreEdition() ? HomeDirectoryScope::authorized(authorizedHome_) : HomeDirectoryScope::current();
    const std::shared_ptr<CleanExecutor> executor = newExecutor();
    const QString folder = trashFolder();
    auto snapshot = services_.diskSnapshot;
    const QString home = homeFolder();
    struct Found {
        ScanEngine::ActionResult result;
        std::optional<HistoryDiskReading> before;
        CleanResult cleaned;
    };
    executor->submit(
        [rules, scope, item, action, folder, snapshot, home](CleanExecutor& executor) {
            Found found;
            ScanEngine engine(rules, scope);
            found.result = engine.evaluate(item, action);
            if (found.result.matches.isEmpty())
                return found;
            found.before = reading(snapshot(home));
            found.cleaned = executor.clean(found.result.matches, folder, &CleanExecutor::permanentlyRemoveItem);
            return found;
        },
        this,
        [this, item](const Found& found) {
            if (found.result.matches.isEmpty()) {
                recordFreeSpaceAfterClean();
                setEmptyingTrash(false);
                return;
            }
            completeEmptyTrash(item, found.result, found.before, found.cleaned);
        });
}

void CleanupStore::completeEmptyTrash(const RuleItem& item, const ScanEngine::ActionResult& found,
                                      const std::optional<HistoryDiskReading>& before, const CleanResult& result)
{
    setTrashEmptiedBytes(result.freedBytes);
    setCleanedCount(state_.lastClean.cleanedCount + result.cleanedCount);
    QHash<QString, QString> failures;
    mergeInto(failures, result.failures);
    if (!failures.isEmpty()) {
        QHash<QString, QString> merged = state_.lastClean.cleanFailures;
        mergeInto(merged, result.failures);
        setCleanFailures(merged);
    }
    if (telemetryEnabled()) {
        trackEvent(QStringLiteral("clean.emptyTrash"),
                   {{QStringLiteral("items"), QString::number(result.cleanedCount)},
                    {QStringLiteral("mb"), QString::number(result.freedBytes / 1000000)}},
                   services_.telemetry);
    }
    log().append(kCleanCategory, QStringLiteral("empty.trash count=%1 bytes=%2 failures=%3")
                                     .arg(result.cleanedCount)
                                     .arg(result.freedBytes)
                                     .arg(failures.size()));
    recordFreeSpaceAfterClean();
    QHash<QString, QString> itemIDs;
    for (const File& file : found.matches)
        itemIDs.insert(file.path, item.id);
    recordCleanupEvent(CleanupTrigger::emptyTrash, result.freedBytes, result.cleanedCount, failures, found.matches,
                       itemIDs, before);
    setEmptyingTrash(false);
}

}  // namespace tarnwick
