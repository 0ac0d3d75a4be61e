#include "platform/fs/WalkThreadLimits.h"

#include <QThread>

#include <algorithm>
#include <sys/resource.h>

namespace tarnwick::WalkThreadLimits {

int computing()
{
    return std::clamp(QThread::idealThreadCount(), 2, 48);
}

int reading()
{
    return std::clamp(2 * QThread::idealThreadCount(), 8, 48);
}

long blocksReadByThisThread()
{
    struct rusage usage {};
    return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_inblock : 0;
}

bool waitedForDisk(std::chrono::steady_clock::duration took, long blocksBefore)
{
    // A cached folder takes a few microseconds an entry. Time alone would take a thread that the scheduler
    // kept waiting on a busy machine for one that waited for reads; its count of blocks read tells them apart.
    constexpr std::chrono::microseconds slowFolder{200};
    return took >= slowFolder && blocksReadByThisThread() > blocksBefore;
}

}  // namespace tarnwick::WalkThreadLimits
