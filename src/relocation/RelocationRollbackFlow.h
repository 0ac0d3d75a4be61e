#pragma once
#include <QString>

#include <optional>

#include "relocation/RelocationFlow.h"
#include "relocation/RelocationLoadFlow.h"

namespace tarnwick {

// The rollback of a relocation: its data comes home on a worker and, once it is home, the rows are loaded
// again.
class RelocationRollbackFlow final : public RelocationFlow {
    Q_OBJECT
public:
    RelocationRollbackFlow(RelocationContext& context, RelocationStateHolder& state, RelocationLoadFlow& rows);

    // Refused while work runs.
    void rollback(const RelocationRecord& record);

private:
    void finishRollback(const RelocationRecord& record, const std::optional<RelocationError>& error,
                        const std::optional<RelocationLeftover>& leftover);

    RelocationLoadFlow& rows_;
};

}  // namespace tarnwick
