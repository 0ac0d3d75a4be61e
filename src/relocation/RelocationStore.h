#pragma once
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include "relocation/RelocationContext.h"
#include "relocation/RelocationLoadFlow.h"
#include "relocation/RelocationMigrationFlow.h"
#include "relocation/RelocationRepairFlow.h"
#include "relocation/RelocationRollbackFlow.h"
#include "relocation/RelocationStateHolder.h"
#include "relocation/RelocationStoreDependencies.h"
#include "relocation/RelocationWizardFlow.h"

namespace tarnwick {

// Workflow behind the relocation panel and its wizard: the rows of the catalogue's installed (or moved) apps
// and browsers, the destination disk, and the migration, rollback and repair of one app's data, each recorded
// in the shared ledger. Each is a flow of its own over the one state; the views read `state()`, announced by
// `changed`. Lives on the GUI thread; the load, a migration and a rollback run on workers and post their
// outcome back.
class RelocationStore final : public QObject {
    Q_OBJECT
public:
    using AppRow = RelocationState::AppRow;
    using BrowserRow = RelocationState::BrowserRow;
    using Dependencies = RelocationStoreDependencies;
    using DestinationProblem = RelocationWizardFlow::DestinationProblem;

    inline static const QString bookmarkKey = RelocationWizardFlow::bookmarkKey;
    inline static const QString pathKey = RelocationWizardFlow::pathKey;

    explicit RelocationStore(QObject* parent = nullptr);
    explicit RelocationStore(Dependencies dependencies, QObject* parent = nullptr);
    ~RelocationStore() override;

    const RelocationState& state() const { return state_->state(); }
    // A notice set here is about no app in particular: no health check takes it away.
    void setMessage(std::optional<QString> value);
    void setErrorMessage(std::optional<QString> value);

    // The relocations the ledger holds now.
    std::vector<RelocationRecord> records() const { return context_->book()->records(); }
    const RelocationEnvironment& environment() const { return context_->environment(); }
    // The installed apps as the last load read them on its worker; none before a load. The GUI thread asks
    // these, never the installations themselves.
    const InstalledApps& knownApps() const { return context_->knownApps(); }
    const QString& home() const { return context_->home(); }

    // Handed to the flows, whose headers say what each does.
    void load(bool measureSizes = true) { load_->load(measureSizes); }
    // Rows built elsewhere, as a finished load publishes them (fixture stores of previews and tests).
    void presentRows(std::vector<AppRow> apps, std::vector<BrowserRow> browsers)
    {
        load_->presentRows(std::move(apps), std::move(browsers));
    }
    void refreshHealth() { load_->refreshHealth(); }
    void openWizard(const AppRow& row) { wizard_->openWizard(row); }
    void closeWizard() { wizard_->closeWizard(); }
    QString destinationStartFolder() const { return wizard_->destinationStartFolder(); }
    void useChosenDestination(const QString& folder) { wizard_->useChosenDestination(folder); }
    DestinationProblem destinationProblem() const { return wizard_->destinationProblem(); }
    QString destinationProblemText() const { return wizard_->destinationProblemText(); }
    bool destinationSupported() const { return wizard_->destinationSupported(); }
    void startMigration() { migration_->startMigration(); }
    // Asks the running migration or rollback to stop.
    void cancelWork() { context_->cancelWork(); }
    void rollback(const RelocationRecord& record) { rollback_->rollback(record); }
    void repair(const RelocationRecord& record) { repair_->repair(record); }
    // Starts the first of the apps that is installed.
    void openApp(const QStringList& bundleIDs);
    // Opens the hint's web page, else its app; likewise a browser's settings page, else the browser.
    void openNativeSetting(const NativeSettingHint& hint);
    void openBrowserSettings(const BrowserRule& rule);

    // The name of the app of a catalogue id, the id itself when the catalogue lacks it.
    QString appName(const QString& appID) const { return context_->appName(appID); }
    // Direct look-up in the UI language's table.
    static QString text(const QString& key) { return RelocationContext::text(key); }
    // Why the ledger could not be saved, in the UI language.
    static QString saveFailureText(const RelocationLedger::WriteFailure& failure);

signals:
    void changed();

private:
    std::unique_ptr<RelocationStateHolder> state_;
    std::unique_ptr<RelocationContext> context_;
    // The flows go before the context and the state they work on.
    std::unique_ptr<RelocationLoadFlow> load_;
    std::unique_ptr<RelocationWizardFlow> wizard_;
    std::unique_ptr<RelocationMigrationFlow> migration_;
    std::unique_ptr<RelocationRollbackFlow> rollback_;
    std::unique_ptr<RelocationRepairFlow> repair_;
};

}  // namespace tarnwick
