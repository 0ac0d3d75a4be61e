#pragma once
#include <QString>

#include <map>
#include <optional>
#include <vector>

#include "relocation/RelocationFlow.h"
#include "relocation/RelocationRecovery.h"

namespace tarnwick {

// The panel's rows: the load that reads the ledger, settles what a killed run left and builds the rows on a
// worker, and the health checks whose findings the ledger records. The other flows show their outcomes in
// the rows through it.
class RelocationLoadFlow final : public RelocationFlow {
    Q_OBJECT
public:
    using AppRow = RelocationState::AppRow;
    using BrowserRow = RelocationState::BrowserRow;

    RelocationLoadFlow(RelocationContext& context, RelocationStateHolder& state);

    // Reads the ledger again, settles what a killed run left (when this process may own the ledger), and
    // builds the rows on a worker, measuring the data folders when asked; a load already running is not
    // started again. Relocations past their settling time become stable first.
    void load(bool measureSizes = true);
    // Rows built elsewhere, as a finished load publishes them.
    void presentRows(std::vector<AppRow> apps, std::vector<BrowserRow> browsers);
    // Checks the health of every relocation now and shows it in the rows; the ledger records the states it
    // implies unless another process owns it.
    void refreshHealth();
    // The rows of the record's app show it where its data is now.
    void updateRow(const RelocationRecord& record);
    // Shows why the ledger could not be saved, in the wizard while it is open; nothing when it was saved.
    void showSaveError();

private:
    void promoteSettledRecords();
    void applyRecordsToRows();
    // Records the health a check found: broken when it is not ok, pending verification again when a broken one
    // is ok; the rows take the records as they are now.
    void recordHealth(const std::map<QString, RelocationHealth>& healthBySource);
    // A success notice about an app whose relocation no longer checks healthy is taken away.
    void dropStaleMessage();
    // `refused`: why this process does not own the ledger now, if it does not.
    void showKept(const std::vector<RelocationRecovery::Report::Kept>& kept, const std::optional<QString>& refused);
};

}  // namespace tarnwick
