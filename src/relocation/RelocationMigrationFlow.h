#pragma once
#include <QString>
#include <QStringList>

#include <expected>

#include "relocation/RelocationFlow.h"
#include "relocation/RelocationLoadFlow.h"
#include "relocation/RelocationWizardFlow.h"

namespace tarnwick {

// The migration the wizard starts: the app's data folder moves to the destination on a worker, and the
// outcome shows in the wizard and the row.
class RelocationMigrationFlow final : public RelocationFlow {
    Q_OBJECT
public:
    RelocationMigrationFlow(RelocationContext& context, RelocationStateHolder& state, RelocationLoadFlow& rows,
                            const RelocationWizardFlow& wizard);

    // Starts once the destination is chosen and supported and no other work runs.
    void startMigration();

private:
    // `linkedOutside`: files of the folder with hard links outside it, which the copy holds on their own.
    void finishMigration(const std::expected<RelocationRecord, RelocationError>& outcome, const RelocationRule& rule,
                         const QStringList& linkedOutside = {});

    RelocationLoadFlow& rows_;
    const RelocationWizardFlow& wizard_;
};

}  // namespace tarnwick
