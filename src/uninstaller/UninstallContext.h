#pragma once
#include "cleanup/executor/CleanExecutor.h"
#include "apps/RunningApps.h"
#include "scan/KnownAppFolders.h"
#include "scan/ScanEngine.h"
#include "uninstaller/AppFootprint.h"
#include "uninstaller/AppRemover.h"

#include <QFuture>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick {

class HelperClient;
struct UninstallState;
class UninstallStateHolder;

// The two ways items leave: the user's own Trash (files already in it are deleted outright) and the
// root helper. Both block; the run calls them off the GUI thread, one group per call.
// The production one is a clean executor; tests put in their own.
class UninstallCleaner {
public:
    virtual ~UninstallCleaner() = default;
    virtual CleanResult clean(const QList<ScanEngine::MatchedFile>& files, const QString& trashDirectory) = 0;
    virtual CleanResult trashViaHelper(const QList<ScanEngine::MatchedFile>& files, HelperClient& client) = 0;
};

// What the uninstaller works with; every empty member stands for the production one.
struct UninstallStoreDependencies {
    using Record = AppInventory::AppRecord;
    using FootprintScanner = std::function<QFuture<AppFootprint>(const Record&)>;

    FootprintScanner footprintScanner;                                        // none: the 30 s race
    std::function<AppInventory::Listing(const QString& language)> inventory;  // none: the installed apps
    // Whether a listed app is still there; none: AppInventory::isStillInstalled.
    std::function<bool(const Record&)> stillInstalled;
    // The apps whose folders are known by name; none: those of the rule set in use and the catalogue.
    std::function<QList<KnownApp>()> knownApps;
    std::function<QList<FootprintEntry>(const QString&, FootprintKind, bool)> listChildren;  // none: the disk
    std::function<bool()> fullDiskAccess;                                      // none: the platform's probe
    HelperClient* helper = nullptr;                                            // none: HelperClient::shared()
    std::shared_ptr<const RunningApps> runningApps;                            // none: the system's
    std::shared_ptr<UninstallCleaner> cleaner;                                 // none: a new clean executor per run
    std::shared_ptr<const AppRemover> remover;                                 // none: the flatpak tool and PackageKit
    std::function<void(const QString& category, const QString& message)> log;  // none: the operation log
    QString home;                                                              // empty: the user's home
    std::chrono::milliseconds pollInterval{100};
};

// What the uninstaller's flows share besides the state: the dependencies with their defaults filled in, the
// count of work still out, and a share in the store for that work to hold. GUI thread.
class UninstallContext {
public:
    using Record = AppInventory::AppRecord;

    explicit UninstallContext(UninstallStoreDependencies dependencies);

    const UninstallStoreDependencies& dependencies() const { return dependencies_; }
    // Scans an app's footprint with the dependencies' scanner, which must be set by then.
    QFuture<AppFootprint> scanFootprint(const Record& app) const { return dependencies_.footprintScanner(app); }
    void setFootprintScanner(UninstallStoreDependencies::FootprintScanner scanner);

    QString home() const;
    HelperClient& helper() const;
    const AppRemover& remover() const;
    // The same remover, for work off the GUI thread to hold.
    std::shared_ptr<const AppRemover> sharedRemover() const;
    const RunningApps& running() const;
    void log(const QString& category, const QString& message) const;

    // Reads whether the home may be read into the state, and the helper's status when given.
    void readPermissions(UninstallState& state, std::optional<HelperServiceStatus> helperStatus = {}) const;
    // Reads the helper's status on a worker (systemctl may take seconds) and puts it in `state` on the GUI
    // thread; the status last read stands until then. Counts as work.
    void refreshHelperStatus(UninstallStateHolder& state);
    // The running instances of the app.
    QList<RunningApp> runningInstances(const Record& app) const;

    // Work that comes back later counts itself out and in again, so callers can wait for quiet.
    void beginWork() { ++pendingWork_; }
    void endWork() { --pendingWork_; }
    bool isIdle() const { return pendingWork_ == 0; }

    // A share in the store for work to hold until it comes back, so a closed sheet never cuts it short;
    // empty while no shared owner is set.
    std::shared_ptr<void> hold() const { return owner_.lock(); }
    void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

private:
    UninstallStoreDependencies dependencies_;
    int pendingWork_ = 0;
    // Only the answer to the latest read is shown: an older one may come after it.
    quint64 helperReads_ = 0;
    std::weak_ptr<void> owner_;
};

namespace AppInstances {

// Whether a process is an instance of the app: its bundle's executable, its Flatpak sandbox, its own
// program, or (for a package) a process known by one of its launcher ids.
bool isInstance(const AppInventory::AppRecord& app, const RunningApp& process);
// Whether the listing holds an application with the record's bundle identifier.
bool isListedAsRunning(const AppInventory::AppRecord& app, const QList<RunningApp>& processes);

}  // namespace AppInstances

}  // namespace tarnwick
