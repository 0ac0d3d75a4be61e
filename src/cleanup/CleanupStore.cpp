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
const QString kDetectedPrefix = QStringLiteral("app.detected.");
const QString kSystemTrash = QStringLiteral("system.trash");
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

qint64 matchedBytes(const ScanEngine::ActionResult& result)
{
    qint64 total = 0;
    for (const auto& match : result.matches)
        total += match.reclaimableBytes;
    return total;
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

    totalCleanedBytes_ = storedInteger(standardDefaults().object(totalCleanedBytesKey));
    cleanupPriorityEnabled_ = defaults_.contains(cleanupPriorityKey) ? defaults_.boolValue(cleanupPriorityKey) : true;
    rules_ = filter(channel_, rulesLoader_());
    if (isStoreEdition()) {
        fdaGranted_ = false;
        helperReady_ = false;
    } else {
        fdaGranted_ = fdaGranted ? *fdaGranted : probeFullDiskAccess();
        helperReady_ = helperReady ? *helperReady : checkHelperEnabled();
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

void CleanupStore::setRules(CleanupRuleSet value) { publish(rules_, std::move(value), &CleanupStore::rulesChanged); }
void CleanupStore::setPhase(Phase value) { publish(phase_, value, &CleanupStore::phaseChanged); }
void CleanupStore::setResults(QList<ScanEngine::ActionResult> value)
{
    publish(results_, std::move(value), &CleanupStore::resultsChanged);
}
void CleanupStore::setScanningActionID(QString value)
{
    publish(scanningActionID_, std::move(value), &CleanupStore::scanningActionIDChanged);
}
void CleanupStore::setDetectedAppItems(QList<RuleItem> value)
{
    publish(detectedAppItems_, std::move(value), &CleanupStore::detectedAppItemsChanged);
}
void CleanupStore::setScanTotalCount(int value) { publish(scanTotalCount_, value, &CleanupStore::scanTotalCountChanged); }
void CleanupStore::setScanCompletedCount(int value)
{
    publish(scanCompletedCount_, value, &CleanupStore::scanCompletedCountChanged);
}
void CleanupStore::setScanningItemTitle(QString value)
{
    publish(scanningItemTitle_, std::move(value), &CleanupStore::scanningItemTitleChanged);
}
void CleanupStore::setCleanTotalFiles(int value) { publish(cleanTotalFiles_, value, &CleanupStore::cleanTotalFilesChanged); }
void CleanupStore::setCleanCompletedFiles(int value)
{
    publish(cleanCompletedFiles_, value, &CleanupStore::cleanCompletedFilesChanged);
}
void CleanupStore::setCleanCancelled(bool value) { publish(cleanCancelled_, value, &CleanupStore::cleanCancelledChanged); }
void CleanupStore::setChecked(QSet<QString> value) { publish(checked_, std::move(value), &CleanupStore::checkedChanged); }
void CleanupStore::setTrashedBytes(qint64 value) { publish(trashedBytes_, value, &CleanupStore::trashedBytesChanged); }
void CleanupStore::setCleanedCount(int value) { publish(cleanedCount_, value, &CleanupStore::cleanedCountChanged); }
void CleanupStore::setFreeBytesBeforeScan(std::optional<qint64> value)
{
    publish(freeBytesBeforeScan_, value, &CleanupStore::freeBytesBeforeScanChanged);
}
void CleanupStore::setFreeBytesAfterClean(std::optional<qint64> value)
{
    publish(freeBytesAfterClean_, value, &CleanupStore::freeBytesAfterCleanChanged);
}
void CleanupStore::setPurgeableAfterClean(qint64 value)
{
    publish(purgeableAfterClean_, value, &CleanupStore::purgeableAfterCleanChanged);
}
void CleanupStore::setEmptyingTrash(bool value) { publish(emptyingTrash_, value, &CleanupStore::emptyingTrashChanged); }
void CleanupStore::setTrashEmptiedBytes(qint64 value)
{
    publish(trashEmptiedBytes_, value, &CleanupStore::trashEmptiedBytesChanged);
}
void CleanupStore::setCleanFailures(QHash<QString, QString> value)
{
    publish(cleanFailures_, std::move(value), &CleanupStore::cleanFailuresChanged);
}
void CleanupStore::setCleaningIncludesSystem(bool value)
{
    publish(cleaningIncludesSystem_, value, &CleanupStore::cleaningIncludesSystemChanged);
}
void CleanupStore::setScanSkippedTitles(QStringList value)
{
    publish(scanSkippedTitles_, std::move(value), &CleanupStore::scanSkippedTitlesChanged);
}
void CleanupStore::setSingleCleaningActionID(std::optional<QString> value)
{
    publish(singleCleaningActionID_, std::move(value), &CleanupStore::singleCleaningActionIDChanged);
}
void CleanupStore::setSingleCleanNotice(std::optional<QString> value)
{
    publish(singleCleanNotice_, std::move(value), &CleanupStore::singleCleanNoticeChanged);
}
void CleanupStore::setTotalCleanedBytes(qint64 value)
{
    publish(totalCleanedBytes_, value, &CleanupStore::totalCleanedBytesChanged);
}
void CleanupStore::setFdaGranted(bool value) { publish(fdaGranted_, value, &CleanupStore::fdaGrantedChanged); }
void CleanupStore::setHelperReady(bool value) { publish(helperReady_, value, &CleanupStore::helperReadyChanged); }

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
    if (phase_ == Phase::cleaning || singleCleaningActionID_)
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
    if (enabled == cleanupPriorityEnabled_)
        return;
    publish(cleanupPriorityEnabled_, enabled, &CleanupStore::cleanupPriorityEnabledChanged);
    defaults_.set(cleanupPriorityKey, enabled);
}

QString CleanupStore::rulesLanguage() const
{
    QString code = languages().effectiveLanguage();
    while (true) {
        if (!rules_.i18n.isEmpty() && rules_.i18n.contains(code))
            return code;
        const qsizetype dash = code.lastIndexOf(u'-');
        if (dash < 0)
            return QStringLiteral("en");
        code.truncate(dash);
    }
}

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

bool CleanupStore::tierAvailable(PermissionTier tier) const
{
    switch (tier) {
    case PermissionTier::user:
        return true;
    case PermissionTier::fda:
        return fdaGranted_;
    case PermissionTier::system:
        return helperReady_;
    }
    return false;
}

CleanupStore::PermissionStatus CleanupStore::permissionStatus(const RuleItem& item, const RuleAction* action) const
{
    const PermissionTier tier = action ? item.effectiveTier(*action) : item.requires_;
    switch (tier) {
    case PermissionTier::user:
        return PermissionStatus::allowed;
    case PermissionTier::fda:
        return fdaGranted_ ? PermissionStatus::allowed : PermissionStatus::needsFullDiskAccess;
    case PermissionTier::system:
        return helperReady_ ? PermissionStatus::allowed : PermissionStatus::needsHelper;
    }
    return PermissionStatus::allowed;
}

// ---- rule-set queries ----

QList<RuleCategory> CleanupStore::sortedCategories() const
{
    QList<RuleCategory> categories = rules_.categories;
    std::stable_sort(categories.begin(), categories.end(),
                     [](const RuleCategory& a, const RuleCategory& b) { return a.order < b.order; });
    return categories;
}

QString CleanupStore::runningOSVersion() const { return osVersionString(*services_.platform); }

QList<RuleItem> CleanupStore::applicableItems(const RuleCategory& category) const
{
    QList<RuleItem> all;
    QSet<QString> ruleItemIDs;
    for (const auto& each : rules_.categories) {
        for (const auto& item : each.items) {
            all.append(item);
            ruleItemIDs.insert(item.id);
        }
    }
    const QList<RuleItem> merged = AppCacheDetector::merge(detectedAppItems_, all);
    QHash<QString, const RuleItem*> byID;
    for (const auto& item : merged) {
        if (!byID.contains(item.id))  // ids are expected to be unique; the first one wins
            byID.insert(item.id, &item);
    }

    QList<RuleItem> candidates;
    for (const auto& item : category.items) {
        const RuleItem* replacement = byID.value(item.id);
        candidates.append(replacement ? *replacement : item);
    }
    if (category.id == kAppCategory) {
        for (const auto& item : merged) {
            if (item.id.startsWith(kDetectedPrefix) && !ruleItemIDs.contains(item.id))
                candidates.append(item);
        }
    }

    const QString os = runningOSVersion();
    const QString region = services_.platform->regionCode();
    QList<RuleItem> applicable;
    for (const auto& item : candidates) {
        if (isApplicable(item, os, region, *services_.installedApps))
            applicable.append(item);
    }
    return applicable;
}

QString CleanupStore::itemTitle(const QString& actionID) const
{
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            for (const auto& action : item.actions) {
                if (action.id == actionID)
                    return rules_.localizedText(item.titleKey, rulesLanguage());
            }
        }
    }
    return actionID;
}

QList<RuleAction> CleanupStore::plannedActions(const RuleItem& item) const
{
    const QString os = runningOSVersion();
    QList<RuleAction> planned;
    for (const auto& action : item.actions) {
        if (action.minOS && compareVersions(os, *action.minOS) < 0)
            continue;
        if (action.maxOS && compareVersions(os, *action.maxOS) > 0)
            continue;
        planned.append(action);
    }
    return planned;
}

bool CleanupStore::isDetectedAppRunning(const RuleItem& item) const
{
    if (!item.detect)
        return false;
    const QStringList candidates = item.detect->allBundleIds();
    if (candidates.isEmpty())
        return false;
    return services_.runningApps->anyRunning(candidates);
}

bool CleanupStore::isMountedVolumeTrashAction(const RuleAction& action)
{
    return std::any_of(action.paths.begin(), action.paths.end(), [](const RulePath& path) {
        return path.type == PathKind::special && path.specialKind == QStringLiteral("MountedVolumeTrash");
    });
}

CleanupStore::Plan CleanupStore::scanPlan() const
{
    Plan plan;
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            for (const auto& action : plannedActions(item))
                plan.append({item, action});
        }
    }
    return plan;
}

// ---- result queries ----

std::optional<ScanEngine::ActionResult> CleanupStore::result(const QString& actionID) const
{
    for (const auto& each : results_) {
        if (each.id == actionID)
            return each;
    }
    return std::nullopt;
}

qint64 CleanupStore::itemBytes(const QString& itemID) const
{
    qint64 total = 0;
    for (const auto& each : results_) {
        if (each.itemId == itemID)
            total += matchedBytes(each);
    }
    return total;
}

bool CleanupStore::isItemEmpty(const RuleItem& item) const
{
    if (item.id.startsWith(kDetectedPrefix))
        return false;
    for (const auto& action : plannedActions(item)) {
        const auto found = result(action.id);
        if (found && found->isIncomplete)
            return false;
    }
    return itemBytes(item.id) == 0;
}

int CleanupStore::selectedFileCount() const
{
    int count = 0;
    for (const auto& each : results_) {
        if (checked_.contains(each.id))
            count += int(each.matches.size());
    }
    return count;
}

qint64 CleanupStore::selectedBytes() const
{
    qint64 total = 0;
    for (const auto& each : results_) {
        if (checked_.contains(each.id))
            total += matchedBytes(each);
    }
    return total;
}

qint64 CleanupStore::reclaimedBytes() const
{
    if (!freeBytesBeforeScan_ || !freeBytesAfterClean_)
        return 0;
    const qint64 difference = *freeBytesAfterClean_ - *freeBytesBeforeScan_;
    return difference < 1 ? 0 : difference;
}

// ---- scan ----

void CleanupStore::startScan()
{
    if (phase_ != Phase::home)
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
        services_.detector(rules_, *home)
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
    if (task->generation != scanGeneration_ || phase_ != Phase::scanning) {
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
    QtConcurrent::run([handler = scanHandler_, rules = rules_, plan = task->runPlan, progress] {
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
    if (generation != scanGeneration_ || phase_ != Phase::scanning)
        return;
    setScanningActionID(actionID);
    setScanningItemTitle(itemTitle(actionID));
    setScanCompletedCount(scanCompletedCount_ + 1);
}

void CleanupStore::completeScan(const std::shared_ptr<ScanTask>& task, const ScanEngine::WatchdogResult& outcome)
{
    if (task->generation != scanGeneration_ || phase_ != Phase::scanning) {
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

    QSet<QString> preselected;
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            if (isBelowMinimumSize(item))
                continue;
            for (const auto& action : plannedActions(item)) {
                if (!hasMatches(action.id))
                    continue;
                const bool wanted = item.recommend && action.recommend && tierAvailable(item.effectiveTier(action));
                if (wanted && !isBlocked(item))
                    preselected.insert(action.id);
            }
        }
    }
    setChecked(preselected);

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
        if (!tierAvailable(item.effectiveTier(action)))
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
    const auto sample = makeScanSample(plan, results, hungActionIDs, itemResults, rules_, channel_, fdaGranted_,
                                       helperReady_, home, finishedAt, disk, *this);
    if (!sample)
        return;
    sourceScanID_ = historyStore_->recordScan(*sample);
}

// ---- selection and review ----

bool CleanupStore::isBlocked(const RuleItem& item) const
{
    const bool blockable = blockedWhileRunningItemIDs.contains(item.id) || !cleanupPriorityEnabled_;
    return blockable && isDetectedAppRunning(item);
}

bool CleanupStore::isBelowMinimumSize(const RuleItem& item) const
{
    return item.detect && item.detect->minBytes && itemBytes(item.id) < *item.detect->minBytes;
}

bool CleanupStore::hasMatches(const QString& actionID) const
{
    const auto found = result(actionID);
    return found && !found->matches.isEmpty();
}

QStringList CleanupStore::recommendedActionIDs(const RuleItem& item) const
{
    if (!item.recommend || isBelowMinimumSize(item) || isBlocked(item))
        return {};
    QStringList ids;
    for (const auto& action : plannedActions(item)) {
        if (action.recommend && hasMatches(action.id)
            && (item.effectiveTier(action) != PermissionTier::fda || fdaGranted_))
            ids.append(action.id);
    }
    return ids;
}

QStringList CleanupStore::selectableActionIDs(const RuleItem& item) const
{
    QList<RuleAction> candidates;
    for (const auto& action : plannedActions(item)) {
        if (hasMatches(action.id))
            candidates.append(action);
    }
    if (candidates.size() != 1)
        return recommendedActionIDs(item);
    const RuleAction& only = candidates.front();
    if (isBelowMinimumSize(item) || isBlocked(item)
        || permissionStatus(item, &only) == PermissionStatus::needsFullDiskAccess)
        return {};
    return {only.id};
}

void CleanupStore::selectRecommended()
{
    QSet<QString> ids;
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            for (const QString& id : recommendedActionIDs(item))
                ids.insert(id);
        }
    }
    setChecked(ids);
}

bool CleanupStore::selectionIncludesSystemItems() const
{
    for (const auto& category : sortedCategories()) {
        for (const auto& item : category.items) {
            for (const auto& action : item.actions) {
                if (checked_.contains(action.id) && item.effectiveTier(action) == PermissionTier::system)
                    return true;
            }
        }
    }
    return false;
}

bool CleanupStore::needsCleanConfirmation() const
{
    for (const auto& category : sortedCategories()) {
        for (const auto& item : category.items) {
            for (const auto& action : item.actions) {
                if (checked_.contains(action.id) && (item.id == kSystemTrash || isMountedVolumeTrashAction(action)))
                    return true;
            }
        }
    }
    return false;
}

void CleanupStore::toggleAction(const QString& actionID)
{
    QSet<QString> ids = checked_;
    if (!ids.remove(actionID))
        ids.insert(actionID);
    setChecked(ids);
}

void CleanupStore::toggleItem(const RuleItem& item)
{
    QStringList planned;
    for (const auto& action : plannedActions(item))
        planned.append(action.id);
    const QStringList selectable = selectableActionIDs(item);
    QSet<QString> ids = checked_;
    if (!selectable.isEmpty()) {
        const bool all = std::all_of(selectable.begin(), selectable.end(),
                                     [&](const QString& id) { return ids.contains(id); });
        if (all) {
            for (const QString& id : planned)
                ids.remove(id);
        } else {
            for (const QString& id : selectable)
                ids.insert(id);
        }
    } else {
        const bool any = std::any_of(planned.begin(), planned.end(), [&](const QString& id) { return ids.contains(id); });
        if (!any)
            return;
        for (const QString& id : planned)
            ids.remove(id);
    }
    setChecked(ids);
}

bool CleanupStore::isItemFullySelected(const RuleItem& item) const
{
    const QStringList selectable = selectableActionIDs(item);
    return !selectable.isEmpty()
           && std::all_of(selectable.begin(), selectable.end(), [&](const QString& id) { return checked_.contains(id); });
}

bool CleanupStore::isItemPartiallySelected(const RuleItem& item) const
{
    const QList<RuleAction> planned = plannedActions(item);
    const bool any = std::any_of(planned.begin(), planned.end(),
                                 [&](const RuleAction& action) { return checked_.contains(action.id); });
    return any && !isItemFullySelected(item);
}

qint64 CleanupStore::categoryBytes(const RuleCategory& category) const
{
    qint64 total = 0;
    for (const auto& item : applicableItems(category))
        total += itemBytes(item.id);
    return total;
}

qint64 CleanupStore::selectedBytes(const RuleCategory& category) const
{
    qint64 total = 0;
    for (const auto& item : applicableItems(category)) {
        for (const auto& action : plannedActions(item)) {
            if (!checked_.contains(action.id))
                continue;
            if (const auto found = result(action.id))
                total += matchedBytes(*found);
        }
    }
    return total;
}

QStringList CleanupStore::selectableActionIDs(const RuleCategory& category) const
{
    QStringList ids;
    for (const auto& item : applicableItems(category)) {
        if (itemBytes(item.id) <= 0)
            continue;
        for (const QString& id : selectableActionIDs(item)) {
            if (!ids.contains(id))
                ids.append(id);
        }
    }
    return ids;
}

int CleanupStore::selectionState(const RuleCategory& category) const
{
    const QStringList ids = selectableActionIDs(category);
    const auto selected = std::count_if(ids.begin(), ids.end(), [&](const QString& id) { return checked_.contains(id); });
    if (ids.isEmpty() || selected == 0)
        return 0;
    return selected == ids.size() ? 2 : 1;
}

void CleanupStore::toggleCategory(const RuleCategory& category)
{
    const QStringList ids = selectableActionIDs(category);
    if (ids.isEmpty())
        return;
    QSet<QString> next = checked_;
    if (selectionState(category) == 2) {
        for (const QString& id : ids)
            next.remove(id);
    } else {
        for (const QString& id : ids)
            next.insert(id);
    }
    setChecked(next);
}

QList<CleanupSelectionReview> CleanupStore::selectionReview() const
{
    const QString language = rulesLanguage();
    QList<CleanupSelectionReview> rows;
    QSet<QString> seen;
    for (const auto& category : sortedCategories()) {
        for (const auto& item : applicableItems(category)) {
            if (seen.contains(item.id))
                continue;
            QList<RuleAction> selected;
            for (const auto& action : plannedActions(item)) {
                if (checked_.contains(action.id))
                    selected.append(action);
            }
            if (selected.isEmpty())
                continue;
            seen.insert(item.id);
            CleanupSelectionReview row;
            row.itemID = item.id;
            row.title = rules_.localizedText(item.titleKey, language);
            row.guidance = rules_.localizedText(item.tipsKey, language);
            row.isRecommended = item.recommend;
            for (const auto& action : selected) {
                row.actionTitles.append(rules_.localizedText(action.titleKey, language));
                if (const auto found = result(action.id))
                    row.bytes += matchedBytes(*found);
                const PermissionTier tier = item.effectiveTier(action);
                row.isRecommended = row.isRecommended && action.recommend;
                row.needsFullDiskAccess = row.needsFullDiskAccess || (tier == PermissionTier::fda && !fdaGranted_);
                row.needsHelper = row.needsHelper || (tier == PermissionTier::system && !helperReady_);
                row.requiresAuthorization = row.requiresAuthorization || tier == PermissionTier::system;
            }
            row.isRunning = isDetectedAppRunning(item);
            row.isPermanent = item.id == kSystemTrash;
            rows.append(row);
        }
    }
    return rows;
}

}  // namespace tarnwick
