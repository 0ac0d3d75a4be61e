#include "cleanup/CleanupState.h"

namespace tarnwick {

CleanOutcome CleanRecord::cleanOutcome() const
{
    if (cleanFailures.isEmpty())
        return CleanOutcome::done;
    return cleanedCount >= 1 ? CleanOutcome::partial : CleanOutcome::failed;
}

}  // namespace tarnwick
