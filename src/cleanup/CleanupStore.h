#pragma once

#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include "cleanup/CancellationFlag.h"
#include "cleanup/CleanupQueries.h"
#include "cleanup/CleanupState.h"
#include "history/CleanupEvent.h"
#include "history/DiskSnapshot.h"
#include "history/ScanSample.h"
#include "promotions/Telemetry.h"
#include "rules/AppCacheDetector.h"
#include "rules/CleanupRuleSet.h"
#include "rules/DistributionChannel.h"
#include "scan/DiskSpace.h"
#include "scan/ScanEngine.h"

namespace tarnwick {

class CleanExecutor;
struct CleanResult;
class Defaults;
class HelperClient;
class HelperServiceManager;
class HistoryStore;
class InstalledApps;
class LanguageStore;
class OperationLog;
class PlatformInfo;
class RunningApps;
struct ActivityCounts;

// What the store reaches outside itself; every member left empty is the running system's.
struct CleanupStoreServices {
    using Detector =
        std::function<QFuture<AppCacheDetector::Detection>(const CleanupRuleSet&, const QString& home)>;
    std::function<bool()> fullDiskAccessProbe;             // the Full Disk Access probe
    std::shared_ptr<HelperServiceManager> helperService;  // the helper-enabled check
    LanguageStore* languages = nullptr;
    OperationLog* log = nullptr;
    const RunningApps* runningApps = nullptr;
    const InstalledApps* installedApps = nullptr;
    const PlatformInfo* platform = nullptr;  // OS version and region
    Defaults* standardDefaults = nullptr;    // "stats.totalCleanedBytes", "rules.stableID"
    Detector detector;                       // per-app cache detection
    std::function<QString()> homeFolder;     // the user's home folder
    std::function<std::optional<DiskSpace::Snapshot>(const QString&)> diskSnapshot;
    std::function<QDateTime()> now;
    TelemetryConfiguration telemetry;        // consent is read from its defaults
    std::shared_ptr<ActivityCounts> activities;
    HelperClient* helperClient = nullptr;        // none: HelperClient::shared()
    std::function<std::shared_ptr<CleanExecutor>()> makeExecutor;  // none: a CleanExecutor of the home
};

// The state of the main window's cleanup cycle (home, scanning, results, cleaning, done) and the queries over
// the rule set and the last scan that the screens share. Lives on the GUI thread; every published field has a
// change signal emitted on every assignment, also of an unchanged value.
class CleanupStore final : public QObject {
    Q_OBJECT
public:
    using Phase = CleanupPhase;
    using PermissionStatus = tarnwick::PermissionStatus;
    using CleanOutcome = tarnwick::CleanOutcome;

    using PlanEntry = ScanEngine::PlanEntry;
    using Plan = ScanEngine::Plan;
    using RulesLoader = std::function<CleanupRuleSet()>;
    // Runs a plan on a worker thread and blocks until it ends; calls `progress` from any thread with the id
    // of every action that finishes. Must be safe to share across threads.
    using ScanHandler =
        std::function<ScanEngine::WatchdogResult(const CleanupRuleSet& rules, const Plan& plan,
                                                 const ScanEngine::ProgressCallback& progress)>;
    using HomeAuthorizer = std::function<std::optional<QString>()>;
    using Detector = CleanupStoreServices::Detector;
    using Services = CleanupStoreServices;

    static inline const QSet<QString>& blockedWhileRunningItemIDs = CleanupRules::blockedWhileRunningItemIDs;
    static inline const QString totalCleanedBytesKey = QStringLiteral("stats.totalCleanedBytes");
    static inline const QString cleanupPriorityKey = QStringLiteral("cleanupPriority");
    static inline const QString rulesStableIDKey = QStringLiteral("rules.stableID");

    CleanupStore(RulesLoader rulesLoader, ScanHandler scanHandler, DistributionChannel channel,
                 HomeAuthorizer homeAuthorizer, std::optional<bool> fdaGranted, std::optional<bool> helperReady,
                 HistoryStore* historyStore, Defaults& defaults, Services services = {}, QObject* parent = nullptr);
    ~CleanupStore() override;

    static CleanupRuleSet defaultRulesLoader();
    static ScanEngine::WatchdogResult defaultScanHandler(const CleanupRuleSet& rules, const Plan& plan,
                                                         const ScanEngine::ProgressCallback& progress);
    static std::optional<QString> defaultHomeAuthorizer();

    // ---- published state, in order ----
    const CleanupRuleSet& rules() const { return state_.rules; }
    Phase phase() const { return state_.phase; }
    const QList<ScanEngine::ActionResult>& results() const { return state_.results; }
    const QString& scanningActionID() const { return state_.scanningActionID; }
    const QList<RuleItem>& detectedAppItems() const { return state_.detectedAppItems; }
    int scanTotalCount() const { return state_.scanTotalCount; }
    int scanCompletedCount() const { return state_.scanCompletedCount; }
    const QString& scanningItemTitle() const { return state_.scanningItemTitle; }
    int cleanTotalFiles() const { return state_.cleanTotalFiles; }
    int cleanCompletedFiles() const { return state_.cleanCompletedFiles; }
    bool cleanCancelled() const { return state_.lastClean.cleanCancelled; }
    const std::shared_ptr<CancellationFlag>& cleanCancellation() const { return cleanCancellation_; }
    const QSet<QString>& checked() const { return state_.checked.ids(); }
    qint64 trashedBytes() const { return state_.lastClean.trashedBytes; }
    int cleanedCount() const { return state_.lastClean.cleanedCount; }
    std::optional<qint64> freeBytesBeforeScan() const { return state_.freeBytesBeforeScan; }
    std::optional<qint64> freeBytesAfterClean() const { return state_.freeBytesAfterClean; }
    qint64 purgeableAfterClean() const { return state_.purgeableAfterClean; }
    bool emptyingTrash() const { return state_.emptyingTrash; }
    qint64 trashEmptiedBytes() const { return state_.trashEmptiedBytes; }
    const QHash<QString, QString>& cleanFailures() const { return state_.lastClean.cleanFailures; }
    bool cleaningIncludesSystem() const { return state_.cleaningIncludesSystem; }
    const QStringList& scanSkippedTitles() const { return state_.scanSkippedTitles; }
    const std::optional<QString>& singleCleaningActionID() const { return state_.singleCleaningActionID; }
    const std::optional<QString>& singleCleanNotice() const { return state_.singleCleanNotice; }
    qint64 totalCleanedBytes() const { return state_.totalCleanedBytes; }
    bool fdaGranted() const { return state_.fdaGranted; }
    bool helperReady() const { return state_.helperReady; }
    bool cleanupPriorityEnabled() const { return state_.cleanupPriorityEnabled; }

    // Setters for the flows that publish (scan here; clean, done phase and Trash elsewhere).
    void setRules(CleanupRuleSet value);
    void setPhase(Phase value);
    void setResults(QList<ScanEngine::ActionResult> value);
    void setScanningActionID(QString value);
    void setDetectedAppItems(QList<RuleItem> value);
    void setScanTotalCount(int value);
    void setScanCompletedCount(int value);
    void setScanningItemTitle(QString value);
    void setCleanTotalFiles(int value);
    void setCleanCompletedFiles(int value);
    void setCleanCancelled(bool value);
    void setCleanCancellation(std::shared_ptr<CancellationFlag> flag) { cleanCancellation_ = std::move(flag); }
    void setChecked(QSet<QString> value);
    void setTrashedBytes(qint64 value);
    void setCleanedCount(int value);
    void setFreeBytesBeforeScan(std::optional<qint64> value);
    void setFreeBytesAfterClean(std::optional<qint64> value);
    void setPurgeableAfterClean(qint64 value);
    void setEmptyingTrash(bool value);
    void setTrashEmptiedBytes(qint64 value);
    void setCleanFailures(QHash<QString, QString> value);
    void setCleaningIncludesSystem(bool value);
    void setScanSkippedTitles(QStringList value);
    void setSingleCleaningActionID(std::optional<QString> value);
    void setSingleCleanNotice(std::optional<QString> value);
    void setTotalCleanedBytes(qint64 value);
    void setFdaGranted(bool value);
    void setHelperReady(bool value);

    // ---- plain fields ----
    Defaults& defaults() const { return defaults_; }
    quint64 scanGeneration() const { return scanGeneration_; }
    bool hasScanTask() const { return scanTask_ != nullptr; }
    DistributionChannel channel() const { return channel_; }
    HistoryStore* historyStore() const { return historyStore_; }
    const std::optional<QString>& authorizedHome() const { return authorizedHome_; }
    const std::optional<QUuid>& sourceScanID() const { return sourceScanID_; }
    void setSourceScanID(std::optional<QUuid> id) { sourceScanID_ = id; }
    const Services& services() const { return services_; }

    // ---- rule set and settings ----
    void reloadRules();
    void reset();
    void setCleanupPriorityEnabled(bool enabled);
    QString rulesLanguage() const;

    // ---- permissions ----
    void refreshPermissions();
    bool probeFullDiskAccess() const;
    bool checkHelperEnabled() const;
    PermissionStatus permissionStatus(const RuleItem& item, const RuleAction* action = nullptr) const;

    // ---- rule-set queries ----
    QList<RuleCategory> sortedCategories() const;
    QList<RuleItem> applicableItems(const RuleCategory& category) const;
    QString itemTitle(const QString& actionID) const;
    QList<RuleAction> plannedActions(const RuleItem& item) const;
    bool isDetectedAppRunning(const RuleItem& item) const;
    static bool isMountedVolumeTrashAction(const RuleAction& action);
    // The scan plan: sorted categories, their applicable items, their planned actions.
    Plan scanPlan() const;
    QString runningOSVersion() const;

    // ---- result queries ----
    std::optional<ScanEngine::ActionResult> result(const QString& actionID) const;
    qint64 itemBytes(const QString& itemID) const;
    bool isItemEmpty(const RuleItem& item) const;
    int selectedFileCount() const;
    qint64 selectedBytes() const;
    qint64 reclaimedBytes() const;

    // ---- scan ----
    void startScan();
    void cancelScan();
    int telemetrySamplingBucket() const;
    void reportRuleVerdicts(const Plan& plan, const QList<ScanEngine::ActionResult>& results);
    void recordScanSample(const Plan& plan, const QList<ScanEngine::ActionResult>& results,
                          const QStringList& hungActionIDs, const QList<ScanEngine::ActionResult>& itemResults);

    // ---- selection and review ----
    QStringList recommendedActionIDs(const RuleItem& item) const;
    QStringList selectableActionIDs(const RuleItem& item) const;
    void selectRecommended();
    bool selectionIncludesSystemItems() const;
    bool needsCleanConfirmation() const;
    void toggleAction(const QString& actionID);
    void toggleItem(const RuleItem& item);
    bool isItemFullySelected(const RuleItem& item) const;
    bool isItemPartiallySelected(const RuleItem& item) const;
    qint64 categoryBytes(const RuleCategory& category) const;
    qint64 selectedBytes(const RuleCategory& category) const;
    QStringList selectableActionIDs(const RuleCategory& category) const;
    int selectionState(const RuleCategory& category) const;
    void toggleCategory(const RuleCategory& category);
    QList<CleanupSelectionReview> selectionReview() const;

    // ---- clean ----
    void clean(bool confirmed);
    void cancelClean();
    void recordFreeSpaceAfterClean();
    void recordCleanupEvent(CleanupTrigger trigger, qint64 processedBytes, int succeededCount,
                            const QHash<QString, QString>& failures, const QList<ScanEngine::MatchedFile>& files,
                            const QHash<QString, QString>& itemIDsByPath,
                            const std::optional<HistoryDiskReading>& volumeBefore);
    // The Trash folder of the working home.
    QString trashFolder() const;
    // The path with the working home shown as "~" when it is the path's leading component; unchanged in the
    // store edition without an authorised home.
    QString displayPath(const QString& path) const;

    // ---- outcome and emptying the Trash ----
    CleanOutcome cleanOutcome() const;
    qint64 cleanedBytes(const RuleCategory& category) const;
    void reviewFailures();
    void emptyTrash();
    std::optional<std::pair<RuleItem, RuleAction>> trashItemAndAction() const;

signals:
    void rulesChanged();
    void phaseChanged();
    void resultsChanged();
    void scanningActionIDChanged();
    void detectedAppItemsChanged();
    void scanTotalCountChanged();
    void scanCompletedCountChanged();
    void scanningItemTitleChanged();
    void cleanTotalFilesChanged();
    void cleanCompletedFilesChanged();
    void cleanCancelledChanged();
    void checkedChanged();
    void trashedBytesChanged();
    void cleanedCountChanged();
    void freeBytesBeforeScanChanged();
    void freeBytesAfterCleanChanged();
    void purgeableAfterCleanChanged();
    void emptyingTrashChanged();
    void trashEmptiedBytesChanged();
    void cleanFailuresChanged();
    void cleaningIncludesSystemChanged();
    void scanSkippedTitlesChanged();
    void singleCleaningActionIDChanged();
    void singleCleanNoticeChanged();
    void totalCleanedBytesChanged();
    void fdaGrantedChanged();
    void helperReadyChanged();
    void cleanupPriorityEnabledChanged();

private:
    struct ScanTask;
    struct CleanTask;
    void runUserBatch(std::shared_ptr<CleanTask> task, qsizetype end);
    void runHelperStage(std::shared_ptr<CleanTask> task);
    void completeClean(const std::shared_ptr<CleanTask>& task);
    QString workingHome() const;
    std::shared_ptr<CleanExecutor> newExecutor() const;
    void completeEmptyTrash(const RuleItem& item, const ScanEngine::ActionResult& found,
                            const std::optional<HistoryDiskReading>& before, const CleanResult& result);

    template <class T, class Signal>
    void publish(T& field, std::type_identity_t<T> value, Signal signal)
    {
        field = std::move(value);
        emit(this->*signal)();
    }

    LanguageStore& languages() const;
    OperationLog& log() const;
    Defaults& standardDefaults() const;
    QString homeFolder() const;
    std::optional<QString> scanHomeFolder() const;
    bool isStoreEdition() const { return channel_ == DistributionChannel::macAppStore; }
    CleanupFacts facts() const;
    CleanupQueries queries() const { return CleanupQueries(state_, facts()); }
    bool telemetryEnabled() const;

    void runScan(std::shared_ptr<ScanTask> task, AppCacheDetector::Detection detection);
    void completeScan(const std::shared_ptr<ScanTask>& task, const ScanEngine::WatchdogResult& outcome);
    void progress(quint64 generation, const QString& actionID);

    CleanupState state_;
    std::shared_ptr<CancellationFlag> cleanCancellation_;

    Defaults& defaults_;
    std::shared_ptr<ScanTask> scanTask_;
    quint64 scanGeneration_ = 0;
    RulesLoader rulesLoader_;
    ScanHandler scanHandler_;
    DistributionChannel channel_;
    HomeAuthorizer homeAuthorizer_;
    HistoryStore* historyStore_ = nullptr;
    std::optional<QString> authorizedHome_;
    std::optional<QUuid> sourceScanID_;
    Services services_;
};

// The volume Trash folder a matched path lies in: "<prefix>/.Trash-<digits>/files" followed by one more piece
// or more gives that folder. Text only; the helper checks the folder itself.
std::optional<QString> volumeTrashFolder(const QString& path);
// The same on macOS volumes: "/Volumes/<name>/.Trashes/<uid>" followed by one more piece or more.
std::optional<QString> macVolumeTrashFolder(const QString& path);

// The first `limit` entries of the list rotated left by `offset` (modulo its length); shorter lists unchanged.
template <class T>
QList<T> rotatedPrefix(const QList<T>& list, qint64 offset, qint64 limit)
{
    if (list.size() <= limit)
        return list;
    const qsizetype k = qsizetype(quint64(offset) % quint64(list.size()));
    QList<T> rotated = list.mid(k) + list.mid(0, k);
    return rotated.mid(0, qsizetype(limit));
}

// The sampling bucket (0-999) of a stable id: djb2 over its UTF-8 bytes modulo 1000; 381 without one.
int telemetrySamplingBucket(const std::optional<QString>& stableID);

}  // namespace tarnwick
