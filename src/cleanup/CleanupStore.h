#pragma once

#include <QObject>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

#include "core/CancellationFlag.h"
#include "cleanup/CleanupCleanFlow.h"
#include "cleanup/CleanupContext.h"
#include "cleanup/CleanupQueries.h"
#include "cleanup/CleanupScanFlow.h"
#include "cleanup/CleanupStateHolder.h"

namespace tarnwick {

// The main window's cleanup cycle (home, scanning, results, cleaning, done): the one state the screens read,
// announced by `stateChanged` on every change, the queries over it, and the operations the screens, the
// menus and the settings call. The scan and the clean are flows of their own over the same state. Lives on
// the GUI thread.
class CleanupStore final : public QObject {
    Q_OBJECT
public:
    using Phase = CleanupPhase;
    using PermissionStatus = tarnwick::PermissionStatus;
    using CleanOutcome = tarnwick::CleanOutcome;
    using PlanEntry = ScanEngine::PlanEntry;
    using Plan = ScanEngine::Plan;
    using RulesLoader = CleanupRulesLoader;
    using ScanHandler = CleanupScanHandler;
    using HomeAuthorizer = CleanupHomeAuthorizer;
    using Detector = CleanupStoreServices::Detector;
    using Services = CleanupStoreServices;
    using Dependencies = CleanupStoreDependencies;

    static inline const QSet<QString>& blockedWhileRunningItemIDs = CleanupRules::blockedWhileRunningItemIDs;
    static inline const QString totalCleanedBytesKey = QStringLiteral("stats.totalCleanedBytes");
    static inline const QString cleanupPriorityKey = QStringLiteral("cleanupPriority");
    static inline const QString rulesStableIDKey = QStringLiteral("rules.stableID");

    explicit CleanupStore(Dependencies dependencies, QObject* parent = nullptr);
    ~CleanupStore() override;

    // The installed rule set, else the shipped baseline.
    static CleanupRuleSet defaultRulesLoader();
    // A watchdog scan of the user's own home, ended after three minutes.
    static ScanEngine::WatchdogResult defaultScanHandler(const CleanupRuleSet& rules, const Plan& plan,
                                                         const ScanEngine::ProgressCallback& progress);
    // Asks the shared home access for the home a scan may use.
    static std::optional<QString> defaultHomeAuthorizer();

    const CleanupState& state() const { return state_->state(); }
    // The rule, result and selection queries over the current state.
    CleanupQueries queries() const { return CleanupQueries(state(), context_->facts()); }

    CleanupScanFlow& scanFlow() const { return *scan_; }
    CleanupCleanFlow& cleanFlow() const { return *clean_; }

    // ---- plain fields ----
    Defaults& defaults() const { return context_->defaults(); }
    DistributionChannel channel() const { return context_->channel(); }
    HistoryStore* historyStore() const { return context_->history(); }
    const Services& services() const { return context_->services(); }
    quint64 scanGeneration() const { return scan_->generation(); }
    bool hasScanTask() const { return scan_->hasTask(); }
    const std::optional<QString>& authorizedHome() const { return context_->authorizedHome; }
    const std::optional<QUuid>& sourceScanID() const { return context_->sourceScanID; }
    const std::shared_ptr<CancellationFlag>& cleanCancellation() const { return clean_->cancellation(); }

    // ---- rule set, settings and permissions ----
    // Reloads the rule set and resets; refused while cleaning or while a single clean is pending.
    void reloadRules();
    // Back to the home phase; the scan progress, the settings and the lifetime total stay.
    void reset();
    // Kept in the defaults. Off, any item whose app runs is blocked; on, only the items always blocked then.
    void setCleanupPriorityEnabled(bool enabled);
    // Reads full disk access again, and the helper's state in the background: the last one read stands until
    // the answer comes.
    void refreshPermissions();

    // ---- selection ----
    void selectRecommended();
    void deselectAll();
    void toggleAction(const QString& actionID);
    // As the item's and the category's check boxes do: fully checked, they clear it; else check what it may select.
    void toggleItem(const RuleItem& item);
    void toggleCategory(const RuleCategory& category);

    // ---- scan, clean and the done phase ----
    // Handed to the scan and the clean flow, whose headers say what each does.
    void startScan() { scan_->start(); }
    void cancelScan() { scan_->cancel(); }
    void clean(bool confirmed) { clean_->clean(confirmed); }
    void cancelClean() { clean_->cancel(); }
    void reviewFailures() { clean_->reviewFailures(); }
    void emptyTrash() { clean_->emptyTrash(); }
    void recheckTrash() { clean_->recheckTrash(); }
    QString trashFolder() const { return context_->trashFolder(); }
    QString displayPath(const QString& path) const { return context_->displayPath(path); }

signals:
    void stateChanged();

private:
    void changeSelection(const CleanupSelection& next);
    void readHelperStatus();

    std::unique_ptr<CleanupStateHolder> ownState_;
    CleanupStateHolder* state_ = nullptr;
    std::unique_ptr<CleanupContext> context_;
    CleanupRulesLoader rulesLoader_;
    // The flows go before the context and the state they work on.
    std::unique_ptr<CleanupScanFlow> scan_;
    std::unique_ptr<CleanupCleanFlow> clean_;
    // Only the answer to the latest read is shown: an older one may come after it.
    quint64 helperReads_ = 0;
};

}  // namespace tarnwick
