#pragma once
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/CancellationFlag.h"
#include "apps/AppBundles.h"
#include "relocation/RelocationCatalog.h"
#include "relocation/RelocationEngine.h"
#include "relocation/RelocationLedger.h"
#include "relocation/RelocationRecordBook.h"
#include "relocation/RelocationRecovery.h"
#include "relocation/RelocationState.h"
#include "relocation/VolumeInfo.h"

namespace tarnwick {

class Defaults;
class Launcher;

// Workflow behind the relocation panel and its wizard: loads the rows of the catalogue's installed (or moved)
// apps and browsers, keeps the destination disk, and runs the migration, rollback and repair of one app's
// data, each recorded in the shared ledger. The views read `state()`, announced by `changed`. Lives on the
// GUI thread; the load, a migration and a rollback run on workers and post their outcome back.
class RelocationStore final : public QObject {
    Q_OBJECT
public:
    using AppRow = RelocationState::AppRow;
    using BrowserRow = RelocationState::BrowserRow;

    // What the store works through; the defaults are the real system.
    struct Context {
        Defaults* defaults = nullptr;       // none: the standard defaults
        std::optional<QString> ledgerPath;  // none: the default ledger file
        std::optional<QString> home;        // none: the user's home folder
        RelocationEnvironment environment;
        std::shared_ptr<const InstalledApps> installedApps;  // none: the system's
        std::vector<RelocationRule> apps = RelocationCatalog::apps();
        std::vector<BrowserRule> browsers = RelocationCatalog::browsers();
        std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
        Launcher* launcher = nullptr;  // none: the desktop's
        // How long work and the load's settling wait for another process that holds the ledger.
        std::chrono::milliseconds ledgerWait{2000};
    };

    inline static const QString bookmarkKey = QStringLiteral("deepClean.transferDestination");
    inline static const QString pathKey = QStringLiteral("deepClean.transferDestination.path");

    explicit RelocationStore(QObject* parent = nullptr);
    explicit RelocationStore(Context context, QObject* parent = nullptr);
    ~RelocationStore() override;

    const RelocationState& state() const { return state_; }
    // A notice set here is about no app in particular: no health check takes it away.
    void setMessage(std::optional<QString> value);
    void setErrorMessage(std::optional<QString> value);

    // The relocations the ledger holds now.
    std::vector<RelocationRecord> records() const { return book_->records(); }
    const RelocationEnvironment& environment() const { return context_.environment; }
    // The installed apps as the last load read them on its worker; none before a load. The GUI thread asks
    // these, never the installations themselves.
    const InstalledApps& knownApps() const { return *knownApps_; }
    const QString& home() const { return home_; }

    // Reads the ledger again, settles what a killed run left (when this process may own the ledger), and
    // builds the rows on a worker, measuring the data folders when asked; a load already running is not
    // started again. Relocations past their settling time become stable first.
    void load(bool measureSizes = true);
    // Rows built elsewhere, as a finished load publishes them (fixture stores of previews and tests).
    void presentRows(std::vector<AppRow> apps, std::vector<BrowserRow> browsers);
    // Checks the health of every relocation now and shows it in the rows; the ledger records the states it
    // implies unless another process owns it.
    void refreshHealth();
    // Opens the wizard for a row with a data folder, clearing the panel's notices; closing forgets it.
    void openWizard(const AppRow& row);
    void closeWizard();
    // Where a folder chooser for the destination opens: the destination, else the home.
    QString destinationStartFolder() const;
    // The folder the user chose as the destination, remembered for the next run.
    void useChosenDestination(const QString& folder);
    // Why the destination cannot receive a migration, in the order the rules are checked.
    enum class DestinationProblem { none, notChosen, notConnected, internalDisk, noVolumeUUID, fileSystem };
    DestinationProblem destinationProblem() const;
    // The rule that refused the destination, naming its disk, in the UI language; empty when none did.
    QString destinationProblemText() const;
    bool destinationSupported() const { return destinationProblem() == DestinationProblem::none; }
    // Moves the wizard's data folder to the destination on a worker, once the destination is chosen and
    // supported and no other work runs; the outcome shows in the wizard and the row.
    void startMigration();
    // Asks the running migration or rollback to stop.
    void cancelWork();
    // Brings a relocation's data home on a worker and, once it is home, loads the rows again; refused while
    // work runs.
    void rollback(const RelocationRecord& record);
    // Repairs a relocation on the GUI thread when the ledger can be owned within a moment, else says it is
    // busy elsewhere.
    void repair(const RelocationRecord& record);
    // Starts the first of the apps that is installed.
    void openApp(const QStringList& bundleIDs);
    // Opens the hint's web page, else its app; likewise a browser's settings page, else the browser.
    void openNativeSetting(const NativeSettingHint& hint);
    void openBrowserSettings(const BrowserRule& rule);

    // The name of the app of a catalogue id, the id itself when the catalogue lacks it.
    QString appName(const QString& appID) const;
    // Direct look-up in the UI language's table.
    static QString text(const QString& key);
    // Why the ledger could not be saved, in the UI language.
    static QString saveFailureText(const RelocationLedger::WriteFailure& failure);

signals:
    void changed();

private:
    void restoreDestination();
    void promoteSettledRecords();
    void applyRecordsToRows();
    // Records the health a check found: broken when it is not ok, pending verification again when a broken one
    // is ok; the rows take the records as they are now.
    void recordHealth(const std::map<QString, RelocationHealth>& healthBySource);
    void updateRow(const RelocationRecord& record);
    // A success notice about an app whose relocation no longer checks healthy is taken away.
    void dropStaleMessage();
    // `linkedOutside`: files of the folder with hard links outside it, which the copy holds on their own.
    void finishMigration(const std::expected<RelocationRecord, RelocationError>& outcome, const RelocationRule& rule,
                         const QStringList& linkedOutside = {});
    void finishRollback(const RelocationRecord& record, const std::optional<RelocationError>& error,
                        const std::optional<RelocationLeftover>& leftover);
    void showSaveError();
    // `refused`: why this process does not own the ledger now, if it does not.
    void showKept(const std::vector<RelocationRecovery::Report::Kept>& kept, const std::optional<QString>& refused);
    RelocationEnvironment workEnvironment() const;
    static RelocationError busy();
    static RelocationError refused(const RelocationRecordBook::Refusal& refusal);
    std::shared_ptr<CancellationFlag> beginWork();
    RelocationProgress progressReporter(std::shared_ptr<CancellationFlag> flag);
    void publish() { emit changed(); }
    Launcher& launcher() const;

    Context context_;
    QString home_;
    Defaults& defaults_;
    std::shared_ptr<RelocationRecordBook> book_;

    RelocationState state_;
    std::optional<QString> messageAppID_;  // the app a success notice is about
    std::shared_ptr<const InstalledApps> knownApps_;
    std::shared_ptr<CancellationFlag> workCancellation_;
};

}  // namespace tarnwick
