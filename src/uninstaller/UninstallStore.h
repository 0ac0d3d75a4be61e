#pragma once
#include "cleanup/executor/CleanExecutor.h"
#include "apps/RunningApps.h"
#include "scan/ScanEngine.h"
#include "uninstaller/AppFootprint.h"
#include "uninstaller/AppRemover.h"
#include "uninstaller/FootprintSelection.h"
#include "uninstaller/UninstallState.h"
#include "scan/KnownAppFolders.h"

#include <QFuture>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QPromise>
#include <QSet>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick {

// The two ways items leave: the user's own Trash (files already in it are deleted outright) and the
// root helper. Both block; the store calls them off the GUI thread, one group per call.
// The production one is a clean executor; tests put in their own.
class UninstallCleaner {
public:
    virtual ~UninstallCleaner() = default;
    virtual CleanResult clean(const QList<ScanEngine::MatchedFile>& files, const QString& trashDirectory) = 0;
    virtual CleanResult trashViaHelper(const QList<ScanEngine::MatchedFile>& files, HelperClient& client) = 0;
};

// The uninstaller sheet's state and operations. Lives on the GUI thread; blocking work runs on a
// utility-priority pool and comes back as a continuation. Work it starts holds the store (create() hands
// out shared ownership), so a closed sheet never cuts a run or a pass short.
class UninstallStore : public QObject, public std::enable_shared_from_this<UninstallStore> {
    Q_OBJECT

public:
    using Phase = UninstallPhase;
    using AppRemoval = UninstallAppRemoval;

    using Record = AppInventory::AppRecord;
    using FootprintScanner = std::function<QFuture<AppFootprint>(const Record&)>;

    struct Environment {
        FootprintScanner footprintScanner;                                // none: the 30 s race
        std::function<AppInventory::Listing(const QString& language)> inventory;  // none: the installed apps
        // Whether a listed app is still there; none: AppInventory::isStillInstalled.
        std::function<bool(const Record&)> stillInstalled;
        // The apps whose folders are known by name; none: those of the rule set in use and the catalogue.
        std::function<QList<KnownApp>()> knownApps;
        std::function<QList<FootprintEntry>(const QString&, FootprintKind, bool)> listChildren;  // none: the disk
        std::function<bool()> fullDiskAccess;            // none: the platform's probe
        HelperClient* helper = nullptr;                  // none: HelperClient::shared()
        std::shared_ptr<const RunningApps> runningApps;  // none: the system's
        std::shared_ptr<UninstallCleaner> cleaner;       // none: a new clean executor per run
        std::shared_ptr<const AppRemover> remover;       // none: the flatpak tool and PackageKit
        std::function<void(const QString& category, const QString& message)> log;  // none: the operation log
        QString home;                                                              // empty: the user's home
        std::chrono::milliseconds pollInterval{100};
    };

    // The store with the production environment, or the one given; its last owner may let go on any thread.
    static std::shared_ptr<UninstallStore> create();
    static std::shared_ptr<UninstallStore> create(Environment environment);
    ~UninstallStore() override;

    // Scans an app's footprint in the default roots, racing the footprint scan timeout.
    static FootprintScanner defaultFootprintScanner();
    // The same, in the roots asked for at each scan: the other apps of the list to tell shared items, and
    // what the scan may share with the others of its pass (listings, launcher entries read).
    static FootprintScanner defaultFootprintScanner(std::function<AppFootprint::Roots()> roots);

    // Published state, announced by `changed`.
    const UninstallState& state() const { return state_; }
    void setSelection(FootprintSelection selection);
    void setQuery(const QString& query);
    // Whether an instance of the app shown (or being scanned) runs.
    bool isAppRunning() const;

    // "uninstall.measuring" with the two counts.
    static QString measuringLabel(int measured, int total);
    // The record's app and data sizes from its footprint; what another listed app may own is not counted.
    static void applyMeasurement(const AppFootprint& footprint, Record& record);
    // Whether an entry starts ticked: not what another app may own, nor an item found by its name alone.
    static bool isDefaultSelected(const FootprintEntry& entry, const QString& bundleID);
    // Measured apps first, largest first, then by name.
    static void sortApps(QList<Record>& apps);

    // Asks again whether the home may be read and whether the helper is enabled.
    void refreshPermissions();
    // The same, and a new measuring pass when the home has just become readable.
    void refreshAfterActivation();
    // Lists the installed apps and measures each, unless a list is loaded or loading.
    void loadApps();
    // Reads the sources afresh and measures what they list (the window shown again); waits for a running pass.
    void reloadApps();
    // Measures the listed apps again, after the running pass when one runs.
    void remeasureApps();
    // Shows the footprint of an app: the one measured in this pass, else a new scan.
    void selectApp(const Record& app);
    void backToAppList();
    // Registers the helper and asks for its approval; opens where the user approves it when that is refused.
    void enableHelper();

    void selectAllEntries();
    // Opens or closes a folder of the footprint; its contents are listed the first time it opens.
    void toggleExpansion(const FootprintEntry& entry);
    // The listed contents of an opened folder; empty until they are read.
    QList<FootprintEntry> children(const FootprintEntry& entry) const;

    // Instances of the application: our own processes whose executable lies inside its bundle.
    QList<RunningApp> runningInstances(const Record& app) const;
    // One listing of the running processes, for views that ask about many apps at once.
    QList<RunningApp> runningProcesses() const;
    // Whether the listing holds an application with the record's bundle identifier.
    static bool isListedAsRunning(const Record& app, const QList<RunningApp>& processes);
    // Whether a process is an instance of the app: its bundle's executable, its Flatpak sandbox, its own
    // program, or (for a package) a process known by one of its launcher ids.
    static bool isInstance(const Record& app, const RunningApp& process);
    // True once no instance of the app runs, false when `timeout` passes first.
    QFuture<bool> waitUntilExited(const Record& app, std::chrono::duration<double> timeout);

    // Starts the run of the selection and returns at once; the phase says when it is done.
    void confirmUninstall();
    // The run: the app is asked to quit and goes first; the other items follow only once it is gone, the
    // user's to the Trash and the rest through the helper. Each item has its own outcome in the result.
    QFuture<void> performUninstall(const QList<FootprintEntry>& entries, const AppFootprint& footprint,
                                   const QString& appPath, const QString& bundleID);
    // Asks every instance to end and ends those still running after two seconds; false when one still runs
    // a moment after that.
    QFuture<bool> quitApp(const Record& app);

    // Ends when the running pass, listings and run have all come back (for those who must wait on them).
    bool isIdle() const { return pendingWork_ == 0; }

signals:
    void changed();

private:
    explicit UninstallStore(Environment environment);

    struct RunState;

    void measure(QList<Record> records, qsizetype index);
    void pollExit(const Record& app, std::chrono::steady_clock::time_point deadline,
                  std::shared_ptr<QPromise<bool>> promise);
    void finishPass();
    // Takes the apps whose installation went meanwhile (another tool removed them) out of the list.
    void dropGoneApps();
    void startPass(QList<Record> records);
    void showFootprint(const Record& app, const AppFootprint& footprint);
    void askPackageDependents(const Record& app);
    void loadChildren(const QString& path, FootprintKind kind, bool shared);
    void removeApp(std::shared_ptr<RunState> run);
    void afterAppRemoval(std::shared_ptr<RunState> run, bool removed);
    void keepWithApp(std::shared_ptr<RunState> run);
    void runUserGroup(std::shared_ptr<RunState> run, QList<FootprintEntry> users, std::function<void()> next);
    void runHelperGroup(std::shared_ptr<RunState> run, QList<FootprintEntry> admins, std::function<void()> next);
    void runAdminGroup(std::shared_ptr<RunState> run);
    // Registers the helper when it must; false, with each item failed, when it is not ready after that.
    bool helperReadyFor(std::shared_ptr<RunState> run, const QList<FootprintEntry>& admins);
    void finishRun(std::shared_ptr<RunState> run);
    const AppRemover& remover() const;
    std::shared_ptr<const AppRemover> sharedRemover() const;
    void log(const QString& category, const QString& message) const;
    const RunningApps& running() const;
    HelperClient& helper() const;
    QString home() const;

    Environment env_;
    int pendingWork_ = 0;
    bool remeasureRequested_ = false;
    bool reloadRequested_ = false;

    UninstallState state_;
    // The folder listings and launcher entries the scans of the running pass over the apps share.
    std::shared_ptr<DirWalker::ListingCache> passListings_;
    std::shared_ptr<const FootprintReadings> passReadings_;
    // Read with the list, off the GUI thread.
    std::shared_ptr<const QList<KnownApp>> knownApps_;
};

}  // namespace tarnwick
