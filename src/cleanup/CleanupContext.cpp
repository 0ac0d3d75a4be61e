/*
 * Supplies the services and facts that scans and cleans work with. The constructor fills in some
 * of the missing services once, while the language store, log, standard defaults, executor and
 * helper client are resolved at each call. The scan home, working home, Trash folder and shortened
 * paths all follow from the edition and `authorizedHome`, so a change to that field alters their
 * results from the next call on.
 */
#include "cleanup/CleanupContext.h"

#include "cleanup/executor/CleanExecutor.h"
#include "cleanup/CleanupState.h"
#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "apps/AppBundles.h"
#include "platform/home/AppPaths.h"
#include "platform/home/Defaults.h"
#include "platform/fs/FullDiskAccess.h"
#include "apps/InstalledAppsSnapshot.h"
#include "platform/system/HelperServiceManager.h"
#include "platform/fs/MountInfo.h"
#include "platform/system/PlatformInfo.h"
#include "platform/system/ProcessActivity.h"
#include "apps/RunningApps.h"
#include "platform/fs/Trash.h"

namespace tarnwick {

// Passes an absent snapshot on as an absent reading, so an unreadable volume never turns up in the
// history as one with zero bytes.
std::optional<HistoryDiskReading> historyReading(const std::optional<DiskSpace::Snapshot>& snapshot)
{
    if (!snapshot)
        return std::nullopt;
    return HistoryDiskReading{snapshot->availableBytes, snapshot->importantUsageBytes, snapshot->totalBytes};
}

// Later methods call `homeFolder`, `diskSnapshot` and `fullDiskAccessProbe` without testing them,
// so each needs its default here; calling an empty std::function would throw.
CleanupContext::CleanupContext(CleanupStoreServices services, DistributionChannel channel, HistoryStore* history,
                               Defaults& defaults)
    : services_(std::move(services)), channel_(channel), history_(history), defaults_(defaults)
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
    if (!services_.mounts)
        services_.mounts = MountInfo::system();
}

LanguageStore& CleanupContext::languages() const
{
    return services_.languages ? *services_.languages : LanguageStore::shared();
}

OperationLog& CleanupContext::log() const
{
    return services_.log ? *services_.log : OperationLog::shared();
}

Defaults& CleanupContext::standardDefaults() const
{
    return services_.standardDefaults ? *services_.standardDefaults : Defaults::standard();
}

bool CleanupContext::telemetryEnabled() const
{
    return isTelemetryEnabled(services_.telemetry.defaultsStore());
}

// The empty snapshot is static because the facts carry only its address, which must stay valid
// after the return. CleanupQueries replaces it with the state's own snapshot when there is one.
CleanupFacts CleanupContext::facts() const
{
    // The GUI thread asks the state's read of the installed apps (CleanupQueries); until one arrives it knows
    // none, rather than reading them itself.
    static const InstalledAppsSnapshot none;
    return CleanupFacts{services_.platform, &none, services_.runningApps, &languages()};
}

QString CleanupContext::homeFolder() const
{
    return services_.homeFolder();
}

std::optional<QString> CleanupContext::scanHomeFolder() const
{
    if (isStoreEdition())
        return authorizedHome;
    return homeFolder();
}

// Unlike `scanHomeFolder`, this has an answer even in the store edition without an authorised
// home: it falls back to the user's home.
QString CleanupContext::workingHome() const
{
    if (isStoreEdition() && authorizedHome)
        return *authorizedHome;
    return homeFolder();
}

QString CleanupContext::trashFolder() const
{
    return Trash::userTrashFolder(workingHome());
}

QString CleanupContext::displayPath(const QString& path) const
{
    if (isStoreEdition() && !authorizedHome)
        return path;
    // Trailing slashes go first, so that "/home/ann/" matches like "/home/ann", and "/home/ann/x"
    // becomes "~/x". A home of "/" ends up empty and leaves the path unchanged.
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

// Reads the user's home even when `authorizedHome` is set, unlike the methods built on
// `workingHome`.
std::optional<HistoryDiskReading> CleanupContext::homeVolumeReading() const
{
    return historyReading(services_.diskSnapshot(homeFolder()));
}

bool CleanupContext::probeFullDiskAccess() const
{
    return services_.fullDiskAccessProbe();
}

void CleanupContext::readHelperEnabled(QObject* receiver, std::function<void(bool)> done) const
{
    readStatusInBackground(services_.helperService, receiver,
                           [done = std::move(done)](HelperServiceStatus status) {
                               done(status == HelperServiceStatus::enabled);
                           });
}

// Outside the store edition `helperReady` keeps its old value, since reading it here would block;
// `readHelperEnabled` fetches it separately. The store edition clears both flags.
void CleanupContext::readPermissions(CleanupState& state) const
{
    if (isStoreEdition()) {
        state.fdaGranted = false;
        state.helperReady = false;
        return;
    }
    state.fdaGranted = probeFullDiskAccess();
}

// A `makeExecutor` service replaces the whole setup below, including the home and mounts.
// Otherwise the home is fixed when the executor is made, so a later change of `authorizedHome`
// does not reach it.
std::shared_ptr<CleanExecutor> CleanupContext::newExecutor() const
{
    if (services_.makeExecutor)
        return services_.makeExecutor();
    CleanExecutor::Dependencies deps;
    deps.home = workingHome();
    deps.mounts = services_.mounts;
    // The lambda keeps a bare pointer, so the language store has to outlive the executor.
    LanguageStore* store = &languages();
    deps.localize = [store](const QString& key) { return store->localized(key); };
    return std::make_shared<CleanExecutor>(std::move(deps));
}

std::shared_ptr<const MountInfo> CleanupContext::mounts() const
{
    return services_.mounts;
}

HelperClient& CleanupContext::helperClient() const
{
    return services_.helperClient ? *services_.helperClient : HelperClient::shared();
}

}  // namespace tarnwick
