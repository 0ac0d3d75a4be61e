#pragma once
#include <QString>

#include <optional>

#include "relocation/RelocationFlow.h"

namespace tarnwick {

// The wizard of one app's migration and the destination disk it moves to: the disk chosen is remembered
// for the next run, and checked against the rules a destination must meet before a migration starts.
class RelocationWizardFlow final : public RelocationFlow {
    Q_OBJECT
public:
    using AppRow = RelocationState::AppRow;

    inline static const QString bookmarkKey = QStringLiteral("deepClean.transferDestination");
    inline static const QString pathKey = QStringLiteral("deepClean.transferDestination.path");

    // Why the destination cannot receive a migration, in the order the rules are checked.
    enum class DestinationProblem { none, notChosen, notConnected, internalDisk, noVolumeUUID, fileSystem };

    // Shows the destination remembered from the last run.
    RelocationWizardFlow(RelocationContext& context, RelocationStateHolder& state);

    // Opens the wizard for a row with a data folder, clearing the panel's notices; closing forgets it.
    void openWizard(const AppRow& row);
    void closeWizard();
    // Where a folder chooser for the destination opens: the destination, else the home.
    QString destinationStartFolder() const;
    // The folder the user chose as the destination, remembered for the next run.
    void useChosenDestination(const QString& folder);
    DestinationProblem destinationProblem() const;
    // The rule that refused the destination, naming its disk, in the UI language; empty when none did.
    QString destinationProblemText() const;
    bool destinationSupported() const { return destinationProblem() == DestinationProblem::none; }

private:
    void restoreDestination();
};

}  // namespace tarnwick
