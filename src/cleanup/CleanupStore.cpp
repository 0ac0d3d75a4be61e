#include "cleanup/CleanupStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

#include "cleanup/CleanupScanSample.h"
#include "core/CompareVersions.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "history/HistoryStore.h"
#include "platform/AppBundles.h"
#include "platform/AppPaths.h"
#include "platform/Defaults.h"
#include "platform/FullDiskAccess.h"
#include "platform/HelperServiceManager.h"
#include "platform/PlatformInfo.h"
#include "platform/ProcessActivity.h"
#include "platform/RunningApps.h"
#include "rules/RuleStore.h"
#include "scan/RuleApplicability.h"
#include "scan/UserHomeAccess.h"

namespace tarnwick {

namespace {

const QString kAppCategory = QStringLiteral("app");
const QString kScanCategory = QStringLiteral("scan");

// Only integers count; text or any other type reads as 0.
qint64 storedInteger(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong();
    case QMetaType::Double: {
        const double number = value.toDouble();
        if (std::isfinite(number) && number == std::trunc(number) && std::abs(number) < 9.2e18)
            return qint64(number);
        return 0;
    }
    default:
        return 0;
    }
}

}  // namespace

// Continuations of a scan run in the application object's context and look the store up through a
// QPointer: a continuation whose context object is destroyed first is never finished by Qt 6.4 (and
// asserts in debug builds), while the scan it belongs to still runs on its own.
struct CleanupStore::ScanTask {
    quint64 generation = 0;
    ActivityToken activity;
    Plan scanPlan;
    Plan runPlan;
    QElapsedTimer started;
};

int telemetrySamplingBucket(const std::optional<QString>& stableID)
{
    if (!stableID || stableID->isEmpty())
        return 381;
    quint64 hash = 5381;
    for (const char byte : stableID->toUtf8())
        hash = hash * 33 + quint64(static_cast<unsigned char>(byte));
    return int(hash % 1000);
}

CleanupStore::CleanupStore(RulesLoader rulesLoader, ScanHandler scanHandler, DistributionChannel channel,
                           HomeAuthorizer homeAuthorizer, std::optional<bool> fdaGranted,
                           std::optional<bool> helperReady, HistoryStore* historyStore, Defaults& defaults,
                           Services services, QObject* parent)
    : QObject(parent),
      cleanCancellation_(std::make_shared<CancellationFlag>()),
      defaults_(defaults),
      rulesLoader_(std::move(rulesLoader)),
      scanHandler_(std::move(scanHandler)),
      channel_(channel),
      homeAuthorizer_(homeAuthorizer ? std::move(homeAuthorizer) : HomeAuthorizer([] { return std::nullopt; })),
      historyStore_(historyStore),
      services_(std::move(services))
{
    if (!services_.fullDiskAccessProbe)
        services_.fullDiskAccessProbe = [] { return FullDiskAccess::isGranted(); };
    if (!services_.helperService)
        services_.helperService = HelperServiceManager::system();
    if (!services_.runningApps)
        services_.runningApps = &RunningApps::system();
    if (!services_.installedApps)
        services_.installedApps = &InstalledApps::system();
    if (!services_.platform)
        services_.platform = &PlatformInfo::system();
    if (!services_.detector)
        services_.detector = [](const CleanupRuleSet& rules, const QString& home) {
            return AppCacheDetector::detect(rules, home);
        };
    if (!services_.homeFolder)
        services_.homeFolder = [] { return AppPaths::homeFolder(); };
    if (!services_.diskSnapshot)
        services_.diskSnapshot = [](const QString& path) { return DiskSpace::snapshot(path); };
    if (!services_.now)
        services_.now = [] { return QDateTime::currentDateTime(); };
    if (!services_.activities)
        services_.activities = ActivityToken::processCounts();

    state_.totalCleanedBytes = storedInteger(standardDefaults().object(totalCleanedBytesKey));
    state_.cleanupPriorityEnabled = defaults_.contains(cleanupPriorityKey) ? defaults_.boolValue(cleanupPriorityKey) : true;
    state_.rules = filter(channel_, rulesLoader_());
    if (isStoreEdition()) {
        state_.fdaGranted = false;
        state_.helperReady = false;
    } else {
        state_.fdaGranted = fdaGranted ? *fdaGranted : probeFullDiskAccess();
        state_.helperReady = helperReady ? *helperReady : checkHelperEnabled();
    }
}

CleanupStore::~CleanupStore() = default;

CleanupRuleSet CleanupStore::defaultRulesLoader()
{
    if (auto active = RuleStore::loadActive())
        return *active;
    return RuleStore::loadBaseline();
}

ScanEngine::WatchdogResult CleanupStore::defaultScanHandler(const CleanupRuleSet& rules, const Plan& plan,
                                                            const ScanEngine::ProgressCallback& progress)
{
    ScanEngine engine(rules, HomeDirectoryScope::current());
    return engine.scan(plan, std::chrono::seconds(180), progress);
}

std::optional<QString> CleanupStore::defaultHomeAuthorizer()
{
    return UserHomeAccess::shared().authorize();
}

// ---- publishing ----

void CleanupStore::setRules(CleanupRuleSet value) { publish(state_.rules, std::move(value), &CleanupStore::rulesChanged); }
void CleanupStore::setPhase(Phase value) { publish(state_.phase, value, &CleanupStore::phaseChanged); }
void CleanupStore::setResults(QList<ScanEngine::ActionResult> value)
{
    publish(state_.results, std::move(value), &CleanupStore::resultsChanged);
}
void CleanupStore::setScanningActionID(QString value)
{
    publish(state_.scanningActionID, std::move(value), &CleanupStore::scanningActionIDChanged);
}
void CleanupStore::setDetectedAppItems(QList<RuleItem> value)
{
    publish(state_.detectedAppItems, std::move(value), &CleanupStore::detectedAppItemsChanged);
}
void CleanupStore::setScanTotalCount(int value) { publish(state_.scanTotalCount, value, &CleanupStore::scanTotalCountChanged); }
void CleanupStore::setScanCompletedCount(int value)
{
    publish(state_.scanCompletedCount, value, &CleanupStore::scanCompletedCountChanged);
}
void CleanupStore::setScanningItemTitle(QString value)
{
    publish(state_.scanningItemTitle, std::move(value), &CleanupStore::scanningItemTitleChanged);
}
void CleanupStore::setCleanTotalFiles(int value) { publish(state_.cleanTotalFiles, value, &CleanupStore::cleanTotalFilesChanged); }
void CleanupStore::setCleanCompletedFiles(int value)
{
    publish(state_.cleanCompletedFiles, value, &CleanupStore::cleanCompletedFilesChanged);
}
void CleanupStore::setCleanCancelled(bool value) { publish(state_.lastClean.cleanCancelled, value, &CleanupStore::cleanCancelledChanged); }
void CleanupStore::setChecked(QSet<QString> value)
{
    publish(state_.checked, CleanupSelection(std::move(value)), &CleanupStore::checkedChanged);
}
void CleanupStore::setTrashedBytes(qint64 value) { publish(state_.lastClean.trashedBytes, value, &CleanupStore::trashedBytesChanged); }
void CleanupStore::setCleanedCount(int value) { publish(state_.lastClean.cleanedCount, value, &CleanupStore::cleanedCountChanged); }
void CleanupStore::setFreeBytesBeforeScan(std::optional<qint64> value)
{
    publish(state_.freeBytesBeforeScan, value, &CleanupStore::freeBytesBeforeScanChanged);
}
void CleanupStore::setFreeBytesAfterClean(std::optional<qint64> value)
{
    publish(state_.freeBytesAfterClean, value, &CleanupStore::freeBytesAfterCleanChanged);
}
void CleanupStore::setPurgeableAfterClean(qint64 value)
{
    publish(state_.purgeableAfterClean, value, &CleanupStore::purgeableAfterCleanChanged);
}
void CleanupStore::setEmptyingTrash(bool value) { publish(state_.emptyingTrash, value, &CleanupStore::emptyingTrashChanged); }
void CleanupStore::setTrashEmptiedBytes(qint64 value)
{
    publish(state_.trashEmptiedBytes, value, &CleanupStore::trashEmptiedBytesChanged);
}
void CleanupStore::setCleanFailures(QHash<QString, QString> value)
{
    publish(state_.lastClean.cleanFailures, std::move(value), &CleanupStore::cleanFailuresChanged);
}
void CleanupStore::setCleaningIncludesSystem(bool value)
{
    publish(state_.cleaningIncludesSystem, value, &CleanupStore::cleaningIncludesSystemChanged);
}
void CleanupStore::setScanSkippedTitles(QStringList value)
{
    publish(state_.scanSkippedTitles, std::move(value), &CleanupStore::scanSkippedTitlesChanged);
}
void CleanupStore::setSingleCleaningActionID(std::optional<QString> value)
{
    publish(state_.singleCleaningActionID, std::move(value), &CleanupStore::singleCleaningActionIDChanged);
}
void CleanupStore::setSingleCleanNotice(std::optional<QString> value)
{
    publish(state_.singleCleanNotice, std::move(value), &CleanupStore::singleCleanNoticeChanged);
}
void CleanupStore::setTotalCleanedBytes(qint64 value)
{
    publish(state_.totalCleanedBytes, value, &CleanupStore::totalCleanedBytesChanged);
}
void CleanupStore::setFdaGranted(bool value) { publish(state_.fdaGranted, value, &CleanupStore::fdaGrantedChanged); }
void CleanupStore::setHelperReady(bool value) { publish(state_.helperReady, value, &CleanupStore::helperReadyChanged); }

// ---- services ----

LanguageStore& CleanupStore::languages() const
{
    return services_.languages ? *services_.languages : LanguageStore::shared();
}

OperationLog& CleanupStore::log() const { return services_.log ? *services_.log : OperationLog::shared(); }

Defaults& CleanupStore::standardDefaults() const
{
    return services_.standardDefaults ? *services_.standardDefaults : Defaults::standard();
}

QString CleanupStore::homeFolder() const { return services_.homeFolder(); }

std::optional<QString> CleanupStore::scanHomeFolder() const
{
    if (isStoreEdition())
        return authorizedHome_;
    return homeFolder();
}

bool CleanupStore::telemetryEnabled() const { return isTelemetryEnabled(services_.telemetry.defaultsStore()); }

// ---- rule set and settings ----

void CleanupStore::reloadRules()
{
    if (state_.phase == Phase::cleaning || state_.singleCleaningActionID)
        return;
    setRules(filter(channel_, rulesLoader_()));
    reset();
}

void CleanupStore::reset()
{
    ++scanGeneration_;
    scanTask_.reset();
    sourceScanID_.reset();
    setPhase(Phase::home);
    setResults({});
    setChecked({});
    setDetectedAppItems({});
    setTrashedBytes(0);
    setCleanedCount(0);
    setCleanFailures({});
    setCleanTotalFiles(0);
    setCleanCompletedFiles(0);
    setCleanCancelled(false);
    setFreeBytesBeforeScan(std::nullopt);
    setFreeBytesAfterClean(std::nullopt);
    setPurgeableAfterClean(0);
    setTrashEmptiedBytes(0);
    refreshPermissions();
}

void CleanupStore::setCleanupPriorityEnabled(bool enabled)
{
    if (enabled == state_.cleanupPriorityEnabled)
        return;
    publish(state_.cleanupPriorityEnabled, enabled, &CleanupStore::cleanupPriorityEnabledChanged);
    defaults_.set(cleanupPriorityKey, enabled);
}

QString CleanupStore::rulesLanguage() const { return queries().rulesLanguage(); }

// ---- permissions ----

bool CleanupStore::probeFullDiskAccess() const { return services_.fullDiskAccessProbe(); }

bool CleanupStore::checkHelperEnabled() const
{
    return services_.helperService->status() == HelperServiceStatus::enabled;
}

void CleanupStore::refreshPermissions()
{
    if (isStoreEdition()) {
        setFdaGranted(false);
        setHelperReady(false);
        return;
    }
    setFdaGranted(probeFullDiskAccess());
    setHelperReady(checkHelperEnabled());
}

CleanupStore::PermissionStatus CleanupStore::permissionStatus(const RuleItem& item, const RuleAction* action) const
{
    return queries().permissionStatus(item, action);
}

// ---- queries ----

CleanupFacts CleanupStore::facts() const
{
    return CleanupFacts{services_.platform, services_.installedApps, services_.runningApps, &languages()};
}

QList<RuleCategory> CleanupStore::sortedCategories() const { return queries().sortedCategories(); }
QString CleanupStore::runningOSVersion() const { return queries().runningOSVersion(); }
QList<RuleItem> CleanupStore::applicableItems(const RuleCategory& category) const
{
    return queries().applicableItems(category);
}
QString CleanupStore::itemTitle(const QString& actionID) const { return queries().itemTitle(actionID); }
QList<RuleAction> CleanupStore::plannedActions(const RuleItem& item) const { return queries().plannedActions(item); }
bool CleanupStore::isDetectedAppRunning(const RuleItem& item) const { return queries().isDetectedAppRunning(item); }
bool CleanupStore::isMountedVolumeTrashAction(const RuleAction& action)
{
    return CleanupRules::isMountedVolumeTrashAction(action);
}
CleanupStore::Plan CleanupStore::scanPlan() const { return queries().scanPlan(); }
std::optional<ScanEngine::ActionResult> CleanupStore::result(const QString& actionID) const
{
    return queries().result(actionID);
}
qint64 CleanupStore::itemBytes(const QString& itemID) const { return queries().itemBytes(itemID); }
bool CleanupStore::isItemEmpty(const RuleItem& item) const { return queries().isItemEmpty(item); }
int CleanupStore::selectedFileCount() const { return queries().selectedFileCount(); }
qint64 CleanupStore::selectedBytes() const { return queries().selectedBytes(); }
qint64 CleanupStore::reclaimedBytes() const { return queries().reclaimedBytes(); }

// ---- scan ----

void CleanupStore::startScan()
{
    if (state_.phase != Phase::home)
        return;
    if (isStoreEdition()) {
        const auto home = homeAuthorizer_();
        if (!home)
            return;
        authorizedHome_ = QDir::cleanPath(QDir(*home).absolutePath());
    }
    const quint64 generation = ++scanGeneration_;
    setPhase(Phase::scanning);
    setResults({});
    sourceScanID_.reset();
    setScanSkippedTitles({});

    const auto home = scanHomeFolder();
    std::optional<qint64> free;
    if (home) {
        if (const auto snapshot = services_.diskSnapshot(*home))
            free = snapshot->availableBytes;
    }
    setFreeBytesBeforeScan(free);
    setFreeBytesAfterClean(std::nullopt);
    setTrashedBytes(0);
    setTrashEmptiedBytes(0);

    auto task = std::make_shared<ScanTask>();
    task->generation = generation;
    task->activity = ActivityToken::begin(ActivityToken::userInitiatedAllowingIdleSystemSleep,
                                          QStringLiteral("Disk scan in progress"), services_.activities);
    scanTask_ = task;

    const auto categories = sortedCategories();
    const bool hasAppCategory = std::any_of(categories.begin(), categories.end(),
                                            [](const RuleCategory& category) { return category.id == kAppCategory; });
    if (home && hasAppCategory) {
        services_.detector(state_.rules, *home)
            .then(QCoreApplication::instance(),
                  [store = QPointer<CleanupStore>(this), task](AppCacheDetector::Detection detection) {
                      if (store)
                          store->runScan(task, std::move(detection));
                      else
                          task->activity.end();
                  });
    } else {
        // The task runs after startScan has returned, as the detection's continuation would.
        QMetaObject::invokeMethod(
            this, [this, task] { runScan(task, {}); }, Qt::QueuedConnection);
    }
}

void CleanupStore::runScan(std::shared_ptr<ScanTask> task, AppCacheDetector::Detection detection)
{
    if (task->generation != scanGeneration_ || state_.phase != Phase::scanning) {
        task->activity.end();
        return;
    }
    setDetectedAppItems(detection.items);

    QStringList claimed(detection.claimedCacheNames.begin(), detection.claimedCacheNames.end());
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            for (const auto& action : plannedActions(item)) {
                task->scanPlan.append({item, action});
                RuleAction run = action;
                if (action.type == ActionType::othercaches && !claimed.isEmpty()) {
                    QStringList names = action.excludedNames.value_or(QStringList{}) + claimed;
                    names.removeDuplicates();
                    std::sort(names.begin(), names.end());
                    run.excludedNames = names;
                }
                task->runPlan.append({item, run});
            }
        }
    }

    task->started.start();
    setScanTotalCount(int(task->runPlan.size()));
    setScanCompletedCount(0);

    const quint64 generation = task->generation;
    QPointer<CleanupStore> store(this);
    // Called on the engine's threads: it only posts to the GUI thread, where the store is looked at.
    ScanEngine::ProgressCallback progress = [store, generation](const QString& actionID) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [store, generation, actionID] {
                if (store)
                    store->progress(generation, actionID);
            },
            Qt::QueuedConnection);
    };
    QtConcurrent::run([handler = scanHandler_, rules = state_.rules, plan = task->runPlan, progress] {
        return handler(rules, plan, progress);
    }).then(QCoreApplication::instance(), [store, task](ScanEngine::WatchdogResult outcome) {
        if (store)
            store->completeScan(task, outcome);
        else
            task->activity.end();
    });
}

void CleanupStore::progress(quint64 generation, const QString& actionID)
{
    if (generation != scanGeneration_ || state_.phase != Phase::scanning)
        return;
    setScanningActionID(actionID);
    setScanningItemTitle(itemTitle(actionID));
    setScanCompletedCount(state_.scanCompletedCount + 1);
}

void CleanupStore::completeScan(const std::shared_ptr<ScanTask>& task, const ScanEngine::WatchdogResult& outcome)
{
    if (task->generation != scanGeneration_ || state_.phase != Phase::scanning) {
        task->activity.end();
        return;
    }
    const QList<ScanEngine::ActionResult>& raw = outcome.results;
    const QStringList& hung = outcome.hungActionIDs;
    if (!hung.isEmpty()) {
        log().append(kScanCategory, QStringLiteral("scan.watchdog 超时遗弃: ") + hung.join(u',')
                                        + QStringLiteral("（授权框未响应或目录不可读，已跳过）"));
    }

    QStringList skippedIDs = hung;
    for (const auto& result : raw) {
        if (result.isIncomplete)
            skippedIDs.append(result.id);
    }
    skippedIDs.removeDuplicates();
    QStringList titles;
    for (const QString& id : skippedIDs)
        titles.append(itemTitle(id));
    setScanSkippedTitles(titles);

    const QList<ScanEngine::ActionResult> itemResults = ScanEngine::deduplicate(raw, task->runPlan);
    setResults(itemResults);

    setChecked(queries().preselection().ids());

    qint64 total = 0;
    for (const auto& result : itemResults)
        total += matchedBytes(result);

    if (telemetryEnabled()) {
        const qint64 elapsedMs = qint64(double(task->started.nsecsElapsed()) / 1e9 * 1000);
        trackEvent(QStringLiteral("scan.completed"),
                   {{QStringLiteral("actions"), QString::number(itemResults.size())},
                    {QStringLiteral("mb"), QString::number(total / 1000000)},
                    {QStringLiteral("ms"), QString::number(elapsedMs)}},
                   services_.telemetry);
    }
    reportRuleVerdicts(task->runPlan, itemResults);
    log().append(kScanCategory, QStringLiteral("scan.completed actions=%1 bytes=%2")
                                    .arg(itemResults.size())
                                    .arg(total));
    recordScanSample(task->scanPlan, raw, hung, itemResults);
    setPhase(Phase::results);
    task->activity.end();
}

void CleanupStore::cancelScan()
{
    ++scanGeneration_;
    scanTask_.reset();
    setPhase(Phase::home);
}

int CleanupStore::telemetrySamplingBucket() const
{
    return tarnwick::telemetrySamplingBucket(standardDefaults().string(rulesStableIDKey));
}

void CleanupStore::reportRuleVerdicts(const Plan& plan, const QList<ScanEngine::ActionResult>& results)
{
    QSet<QString> resultIDs;
    for (const auto& result : results)
        resultIDs.insert(result.id);
    QList<PlanEntry> hits;
    QList<PlanEntry> zeros;
    for (const auto& entry : plan) {
        const auto& [item, action] = entry;
        if (!queries().tierAvailable(item.effectiveTier(action)))
            continue;
        const bool recommended = item.recommend && action.recommend;
        if (!recommended && resultIDs.contains(action.id))
            hits.append(entry);
        else if (recommended && !resultIDs.contains(action.id))
            zeros.append(entry);
    }
    if (hits.isEmpty() && zeros.isEmpty())
        return;
    const int bucket = telemetrySamplingBucket();
    QList<std::pair<PlanEntry, QString>> events;
    for (const auto& entry : rotatedPrefix(hits, bucket, 10))
        events.append({entry, QStringLiteral("hit_unrecommended")});
    for (const auto& entry : rotatedPrefix(zeros, bucket, 10))
        events.append({entry, QStringLiteral("recommend_zero")});
    for (const auto& [entry, verdict] : events) {
        const QHash<QString, QString> properties{{QStringLiteral("item"), entry.first.id},
                                                 {QStringLiteral("action"), entry.second.id},
                                                 {QStringLiteral("verdict"), verdict}};
        if (telemetryEnabled())
            trackEvent(QStringLiteral("scan.rule"), properties, services_.telemetry);
    }
}

void CleanupStore::recordScanSample(const Plan& plan, const QList<ScanEngine::ActionResult>& results,
                                    const QStringList& hungActionIDs,
                                    const QList<ScanEngine::ActionResult>& itemResults)
{
    if (!historyStore_)
        return;
    const std::optional<QString> home = scanHomeFolder();
    const QDateTime finishedAt = services_.now();
    std::optional<HistoryDiskReading> disk;
    if (const auto snapshot = services_.diskSnapshot(homeFolder()))
        disk = HistoryDiskReading{snapshot->availableBytes, snapshot->importantUsageBytes, snapshot->totalBytes};
    const auto sample = makeScanSample(plan, results, hungActionIDs, itemResults, state_.rules, channel_, state_.fdaGranted,
                                       state_.helperReady, home, finishedAt, disk, *this);
    if (!sample)
        return;
    sourceScanID_ = historyStore_->recordScan(*sample);
}

// ---- selection and review ----

QStringList CleanupStore::recommendedActionIDs(const RuleItem& item) const { return queries().recommendedActionIDs(item); }
QStringList CleanupStore::selectableActionIDs(const RuleItem& item) const { return queries().selectableActionIDs(item); }
void CleanupStore::selectRecommended() { setChecked(queries().recommendedSelection().ids()); }
bool CleanupStore::selectionIncludesSystemItems() const { return queries().selectionIncludesSystemItems(); }
bool CleanupStore::needsCleanConfirmation() const { return queries().needsCleanConfirmation(); }

void CleanupStore::toggleAction(const QString& actionID)
{
    CleanupSelection next = state_.checked;
    next.toggle(actionID);
    setChecked(next.ids());
}

void CleanupStore::toggleItem(const RuleItem& item)
{
    const CleanupQueries q = queries();
    CleanupSelection next = state_.checked;
    next.toggleItem(q.plannedActionIDs(item), q.selectableActionIDs(item));
    if (next != state_.checked)
        setChecked(next.ids());
}

bool CleanupStore::isItemFullySelected(const RuleItem& item) const { return queries().isItemFullySelected(item); }
bool CleanupStore::isItemPartiallySelected(const RuleItem& item) const
{
    return queries().isItemPartiallySelected(item);
}
qint64 CleanupStore::categoryBytes(const RuleCategory& category) const { return queries().categoryBytes(category); }
qint64 CleanupStore::selectedBytes(const RuleCategory& category) const { return queries().selectedBytes(category); }
QStringList CleanupStore::selectableActionIDs(const RuleCategory& category) const
{
    return queries().selectableActionIDs(category);
}
int CleanupStore::selectionState(const RuleCategory& category) const { return queries().selectionState(category); }

void CleanupStore::toggleCategory(const RuleCategory& category)
{
    CleanupSelection next = state_.checked;
    next.toggleGroup(queries().selectableActionIDs(category));
    if (next != state_.checked)
        setChecked(next.ids());
}

QList<CleanupSelectionReview> CleanupStore::selectionReview() const { return queries().selectionReview(); }

}  // namespace tarnwick
