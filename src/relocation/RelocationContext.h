#pragma once
#include <QString>

#include <chrono>
#include <memory>

#include "core/CancellationFlag.h"
#include "relocation/RelocationEngine.h"
#include "relocation/RelocationLedger.h"
#include "relocation/RelocationRecordBook.h"
#include "relocation/RelocationStoreDependencies.h"

namespace tarnwick {

class RelocationStateHolder;

// What the relocation flows share besides the state: the dependencies with their defaults filled in, the
// ledger, the installed apps the last load read, and the cancellation of the running work. GUI thread.
class RelocationContext {
public:
    // Changes made on the GUI thread wait this long at most for another process that holds the ledger.
    static constexpr std::chrono::milliseconds guiWait{100};

    explicit RelocationContext(RelocationStoreDependencies dependencies);

    const RelocationStoreDependencies& dependencies() const { return dependencies_; }
    const RelocationEnvironment& environment() const { return dependencies_.environment; }
    // The environment of a migration or a rollback: it journals into the ledger.
    RelocationEnvironment workEnvironment() const;
    const QString& home() const { return home_; }
    Defaults& defaults() const { return defaults_; }
    const std::shared_ptr<RelocationRecordBook>& book() const { return book_; }
    Launcher& launcher() const;

    // The installed apps as the last load read them on its worker; none before a load.
    const InstalledApps& knownApps() const { return *knownApps_; }
    void setKnownApps(std::shared_ptr<const InstalledApps> known) { knownApps_ = std::move(known); }

    // The name of the app of a catalogue id, the id itself when the catalogue lacks it.
    QString appName(const QString& appID) const;
    // Direct look-up in the UI language's table.
    static QString text(const QString& key);
    static RelocationError busy();
    static RelocationError refused(const RelocationRecordBook::Refusal& refusal);

    // Marks work as running in the state and hands out the flag that stops it.
    std::shared_ptr<CancellationFlag> beginWork(RelocationStateHolder& holder);
    // Shows the work's phase and fraction in the state until the work is cancelled.
    RelocationProgress progressReporter(RelocationStateHolder& holder, std::shared_ptr<CancellationFlag> flag);
    void cancelWork();

private:
    RelocationStoreDependencies dependencies_;
    QString home_;
    Defaults& defaults_;
    std::shared_ptr<RelocationRecordBook> book_;
    std::shared_ptr<const InstalledApps> knownApps_;
    std::shared_ptr<CancellationFlag> workCancellation_;
};

}  // namespace tarnwick
