#pragma once
#include "uninstaller/FootprintSelection.h"
#include "uninstaller/UninstallContext.h"
#include "uninstaller/UninstallFootprintFlow.h"
#include "uninstaller/UninstallInventoryFlow.h"
#include "uninstaller/UninstallRunFlow.h"
#include "uninstaller/UninstallStateHolder.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

namespace tarnwick {

// The uninstaller sheet's one state, announced by `changed` on every change, and the operations the sheet
// calls. The app list, one app's footprint and the run are flows of their own over that state. Lives on the
// GUI thread; blocking work runs on a utility-priority pool and comes back through `whenReady`. Work it
// starts holds the store (create() hands out shared ownership), so a closed sheet never cuts a run or a pass
// short.
class UninstallStore : public QObject {
    Q_OBJECT
public:
    using Phase = UninstallPhase;
    using AppRemoval = UninstallAppRemoval;

    using Record = AppInventory::AppRecord;
    using FootprintScanner = UninstallStoreDependencies::FootprintScanner;
    using Dependencies = UninstallStoreDependencies;

    // The store over the production dependencies, or the ones given; its last owner may let go on any thread.
    static std::shared_ptr<UninstallStore> create();
    static std::shared_ptr<UninstallStore> create(Dependencies dependencies);
    ~UninstallStore() override;

    const UninstallState& state() const { return state_->state(); }
    UninstallInventoryFlow& inventoryFlow() const { return *inventory_; }
    UninstallFootprintFlow& footprintFlow() const { return *footprint_; }
    UninstallRunFlow& runFlow() const { return *run_; }

    // The app list's search text.
    void setQuery(const QString& query);

    // Asks again whether the home may be read and whether the helper is enabled.
    void refreshPermissions();
    // The same, and a new measuring pass when the home has just become readable.
    void refreshAfterActivation();
    // Handed to the flows, whose headers say what each does.
    void loadApps() { inventory_->loadApps(); }
    void reloadApps() { inventory_->reloadApps(); }
    void selectApp(const Record& app) { footprint_->selectApp(app); }
    void setSelection(FootprintSelection selection) { footprint_->setSelection(std::move(selection)); }
    void selectAllEntries() { footprint_->selectAllEntries(); }
    void toggleExpansion(const FootprintEntry& entry) { footprint_->toggleExpansion(entry); }
    QList<FootprintEntry> children(const FootprintEntry& entry) const { return footprint_->children(entry); }
    bool isAppRunning() const { return footprint_->isAppRunning(); }
    void confirmUninstall() { run_->confirm(); }
    // Back to the app list from a footprint or a result, without the apps whose installation went meanwhile.
    void backToAppList();
    // Registers the helper and asks for its approval in the background, the user asked once at the most;
    // `enablingHelper` holds meanwhile, and a click then asks nothing more.
    void enableHelper();
    bool enablingHelper() const { return enablingHelper_; }

    // One listing of the running processes, for views that ask about many apps at once.
    QList<RunningApp> runningProcesses() const;
    // Ends when the running pass, listings and run have all come back (for those who must wait on them).
    bool isIdle() const { return context_->isIdle(); }

signals:
    void changed();

private:
    explicit UninstallStore(Dependencies dependencies);

    std::unique_ptr<UninstallStateHolder> state_;
    std::unique_ptr<UninstallContext> context_;
    // The flows go before the context and the state they work on.
    std::unique_ptr<UninstallInventoryFlow> inventory_;
    std::unique_ptr<UninstallFootprintFlow> footprint_;
    std::unique_ptr<UninstallRunFlow> run_;
    bool enablingHelper_ = false;
};

}  // namespace tarnwick
