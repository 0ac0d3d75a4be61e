#pragma once
#include "platform/fs/DirWalker.h"
#include "uninstaller/AppFootprint.h"
#include "uninstaller/FootprintReadings.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

namespace tarnwick {

class UninstallContext;
class UninstallStateHolder;
struct UninstallState;

// The app list: reading the installed apps off the GUI thread, the measuring pass over them (one
// footprint scan after another, sharing what the scans read alike), and the passes asked for while one
// runs, which follow it.
class UninstallInventoryFlow final : public QObject {
    Q_OBJECT
public:
    using Record = AppInventory::AppRecord;

    UninstallInventoryFlow(UninstallContext& context, UninstallStateHolder& state);
    ~UninstallInventoryFlow() override;

    // Lists the installed apps and measures each, unless a list is loaded or loading.
    void loadApps();
    // Reads the sources afresh and measures what they list (the window shown again); waits for a running pass.
    void reloadApps();
    // Measures the listed apps again, after the running pass when one runs.
    void remeasureApps();
    // Takes the apps whose installation went meanwhile (another tool removed them) out of the list.
    void dropGoneApps();

    // Where a footprint scan looks now: the listed apps, to tell shared items, and while a pass runs what
    // its scans share (listings, launcher entries read).
    AppFootprint::Roots scanRoots() const;

    // "uninstall.measuring" with the two counts.
    static QString measuringLabel(int measured, int total);
    // The record's app and data sizes from its footprint; what another listed app may own is not counted.
    static void applyMeasurement(const AppFootprint& footprint, Record& record);
    // Measured apps first, largest first, then by name.
    static void sortApps(QList<Record>& apps);

private:
    const UninstallState& state() const;
    void startLoading(bool afresh);
    void measure(QList<Record> records, qsizetype index);
    void finishPass();

    UninstallContext& context_;
    UninstallStateHolder& state_;
    bool remeasureRequested_ = false;
    bool reloadRequested_ = false;
    // The folder listings and launcher entries the scans of the running pass over the apps share.
    std::shared_ptr<DirWalker::ListingCache> passListings_;
    std::shared_ptr<const FootprintReadings> passReadings_;
    // Read with the list, off the GUI thread.
    std::shared_ptr<const QList<KnownApp>> knownApps_;
};

}  // namespace tarnwick
