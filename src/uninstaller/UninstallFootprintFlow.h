#pragma once
#include "uninstaller/AppFootprint.h"
#include "uninstaller/FootprintSelection.h"
#include "uninstaller/UninstallContext.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace tarnwick {

class UninstallStateHolder;
struct UninstallState;

// One app's footprint: its scan (or the one the measuring pass kept), the default ticks, the package's
// dependents asked for on a worker, and the tree of folders opened and listed one level at a time.
class UninstallFootprintFlow final : public QObject {
    Q_OBJECT
public:
    using Record = AppInventory::AppRecord;
    using FootprintScanner = UninstallStoreDependencies::FootprintScanner;

    UninstallFootprintFlow(UninstallContext& context, UninstallStateHolder& state);
    ~UninstallFootprintFlow() override;

    // Scans an app's footprint in the default roots, racing the footprint scan timeout.
    static FootprintScanner defaultScanner();
    // The same, in the roots asked for at each scan: the other apps of the list to tell shared items, and
    // what the scan may share with the others of its pass (listings, launcher entries read).
    static FootprintScanner defaultScanner(std::function<AppFootprint::Roots()> roots);
    // Whether an entry starts ticked: not what another app may own, nor an item found by its name alone.
    static bool isDefaultSelected(const FootprintEntry& entry, const QString& bundleID);

    // Shows the footprint of an app: the one measured in this pass, else a new scan.
    void selectApp(const Record& app);
    // Forgets the footprint shown and the last run's result, and reads the permissions again.
    void close();
    // Whether an instance of the app shown (or being scanned) runs.
    bool isAppRunning() const;

    void setSelection(FootprintSelection selection);
    void selectAllEntries();
    // Opens or closes a folder of the footprint; its contents are listed the first time it opens.
    void toggleExpansion(const FootprintEntry& entry);
    // The listed contents of an opened folder; empty until they are read.
    QList<FootprintEntry> children(const FootprintEntry& entry) const;

private:
    const UninstallState& state() const;
    // Shows the footprint, keeping a complete one that was just scanned for the pass.
    void show(const Record& app, const AppFootprint& footprint, bool scanned);
    void askPackageDependents(const Record& app);
    void loadChildren(const QString& path, FootprintKind kind, bool shared);

    UninstallContext& context_;
    UninstallStateHolder& state_;
};

}  // namespace tarnwick
