#include "cleanup/CleanupState.h"

#include "core/SaturatingSum.h"

#include <algorithm>

namespace tarnwick {

CleanOutcome CleanRecord::cleanOutcome() const
{
    if (cleanFailures.isEmpty())
        return CleanOutcome::done;
    return cleanedCount >= 1 ? CleanOutcome::partial : CleanOutcome::failed;
}

qint64 CleanRecord::freedBytes() const
{
    return std::max<qint64>(0, saturatingSum(deletedBytes, emptiedBytes));
}

qint64 CleanRecord::bytesInTrash() const
{
    qint64 total = 0;
    for (const InTrash& item : inTrash)
        total = saturatingSum(total, item.bytes);
    return std::max<qint64>(0, total);
}

}  // namespace tarnwick
