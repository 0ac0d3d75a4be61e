#pragma once

#include <QDateTime>
#include <QFuture>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "promotions/Telemetry.h"
#include "rules/AppCacheDetector.h"
#include "rules/CleanupRuleSet.h"
#include "rules/DistributionChannel.h"
#include "scan/DiskSpace.h"
#include "scan/ScanEngine.h"

namespace tarnwick {

class CleanExecutor;
class CleanupStateHolder;
class Defaults;
class HelperClient;
class HelperServiceManager;
class HistoryStore;
class InstalledApps;
class LanguageStore;
class MountInfo;
class OperationLog;
class PlatformInfo;
class RunningApps;
struct ActivityCounts;

// What the cleanup reaches outside itself; every member left empty is the running system's.
struct CleanupStoreServices {
    using Detector = std::function<QFuture<AppCacheDetector::Detection>(const CleanupRuleSet&, const QString& home)>;
    std::function<bool()> fullDiskAccessProbe;            // the Full Disk Access probe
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
    TelemetryConfiguration telemetry;  // consent is read from its defaults
    std::shared_ptr<ActivityCounts> activities;
    HelperClient* helperClient = nullptr;                          // none: HelperClient::shared()
    std::function<std::shared_ptr<CleanExecutor>()> makeExecutor;  // none: a CleanExecutor of the home
    std::shared_ptr<const MountInfo> mounts{};                     // where Trashes are; none: the system's
};

using CleanupRulesLoader = std::function<CleanupRuleSet()>;
// Runs a plan on a worker thread and blocks until it ends; calls `progress` from any thread with the id of
// every action that finishes. Must be safe to share across threads.
using CleanupScanHandler = std::function<ScanEngine::WatchdogResult(
    const CleanupRuleSet& rules, const ScanEngine::Plan& plan, const ScanEngine::ProgressCallback& progress)>;
// Obtains the home folder the user authorised, in the store edition.
using CleanupHomeAuthorizer = std::function<std::optional<QString>()>;

// What a cleanup store is built over.
struct CleanupStoreDependencies {
    CleanupRulesLoader rulesLoader;  // where rule sets come from
    CleanupScanHandler scanHandler;  // runs a scan
    DistributionChannel channel = DistributionChannel::direct;
    CleanupHomeAuthorizer homeAuthorizer;  // none: one that never authorises
    std::optional<bool> fdaGranted;        // none: probed
    std::optional<bool> helperReady;       // none: checked
    HistoryStore* history = nullptr;       // none: nothing is recorded
    Defaults* defaults = nullptr;          // holds "cleanupPriority"; none: the standard defaults
    CleanupStateHolder* state = nullptr;   // the state the store publishes; none: one of its own
    CleanupStoreServices services;
};

}  // namespace tarnwick
