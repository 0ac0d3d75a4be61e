#pragma once

#include "relocation/RelocationFlow.h"
#include "relocation/RelocationLoadFlow.h"

namespace tarnwick {

// The repair of a relocation that no longer checks healthy, made on the GUI thread: it is quick, and waits
// only a moment for the ledger.
class RelocationRepairFlow final : public RelocationFlow {
    Q_OBJECT
public:
    RelocationRepairFlow(RelocationContext& context, RelocationStateHolder& state, RelocationLoadFlow& rows);

    // Says the ledger is busy elsewhere when it cannot be owned within that moment.
    void repair(const RelocationRecord& record);

private:
    void setErrorMessage(std::optional<QString> value);

    RelocationLoadFlow& rows_;
};

}  // namespace tarnwick
