#pragma once
#include "uninstaller/FootprintSelection.h"
#include "uninstaller/UninstallContext.h"
#include "uninstaller/UninstallFootprintFlow.h"
#include "uninstaller/UninstallInventoryFlow.h"
#include "uninstaller/UninstallStateHolder.h"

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

// The uninstaller sheet's state and operations. Lives on the GUI thread; blocking work runs on a
// utility-priority pool and comes back as a continuation. Work it starts holds the store (create() hands
// out shared ownership), so a closed sheet never cuts a run or a pass short.
class UninstallStore : public QObject, public std::enable_shared_from_this<UninstallStore> {
    Q_OBJECT

public:
    using Phase = UninstallPhase;
    using AppRemoval = UninstallAppRemoval;

    using Record = AppInventory::AppRecord;
    using FootprintScanner = UninstallEnvironment::FootprintScanner;
    using Environment = UninstallEnvironment;

    // The store with the production environment, or the one given; its last owner may let go on any thread.
    static std::shared_ptr<UninstallStore> create();
    static std::shared_ptr<UninstallStore> create(Environment environment);
    ~UninstallStore() override;

    // Published state, announced by `changed`.
    const UninstallState& state() const { return state_->state(); }
    UninstallInventoryFlow& inventoryFlow() const { return *inventory_; }
    UninstallFootprintFlow& footprintFlow() const { return *footprint_; }
    void setQuery(const QString& query);

    // Asks again whether the home may be read and whether the helper is enabled.
    void refreshPermissions();
    // The same, and a new measuring pass when the home has just become readable.
    void refreshAfterActivation();
    // Handed to the inventory and the footprint flow, whose headers say what each does.
    void loadApps() { inventory_->loadApps(); }
    void reloadApps() { inventory_->reloadApps(); }
    void selectApp(const Record& app) { footprint_->selectApp(app); }
    void setSelection(FootprintSelection selection) { footprint_->setSelection(std::move(selection)); }
    void selectAllEntries() { footprint_->selectAllEntries(); }
    void toggleExpansion(const FootprintEntry& entry) { footprint_->toggleExpansion(entry); }
    QList<FootprintEntry> children(const FootprintEntry& entry) const { return footprint_->children(entry); }
    bool isAppRunning() const { return footprint_->isAppRunning(); }
    // Back to the app list, without the apps that went meanwhile.
    void backToAppList();
    // Registers the helper and asks for its approval; opens where the user approves it when that is refused.
    void enableHelper();

    // One listing of the running processes, for views that ask about many apps at once.
    QList<RunningApp> runningProcesses() const;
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
    bool isIdle() const { return context_->isIdle(); }

signals:
    void changed();

private:
    explicit UninstallStore(Environment environment);

    struct RunState;

    void pollExit(const Record& app, std::chrono::steady_clock::time_point deadline,
                  std::shared_ptr<QPromise<bool>> promise);
    void removeApp(std::shared_ptr<RunState> run);
    void afterAppRemoval(std::shared_ptr<RunState> run, bool removed);
    void keepWithApp(std::shared_ptr<RunState> run);
    void runUserGroup(std::shared_ptr<RunState> run, QList<FootprintEntry> users, std::function<void()> next);
    void runHelperGroup(std::shared_ptr<RunState> run, QList<FootprintEntry> admins, std::function<void()> next);
    void runAdminGroup(std::shared_ptr<RunState> run);
    // Registers the helper when it must; false, with each item failed, when it is not ready after that.
    bool helperReadyFor(std::shared_ptr<RunState> run, const QList<FootprintEntry>& admins);
    void finishRun(std::shared_ptr<RunState> run);

    std::unique_ptr<UninstallStateHolder> state_;
    std::unique_ptr<UninstallContext> context_;
    // The flows go before the context and the state they work on.
    std::unique_ptr<UninstallInventoryFlow> inventory_;
    std::unique_ptr<UninstallFootprintFlow> footprint_;
};

}  // namespace tarnwick
