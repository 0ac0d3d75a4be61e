/*
 * Reads and sets the nice value of the calling thread through its Linux thread id.
 */
#include "platform/system/ThreadPriority.h"

#include <cerrno>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

namespace tarnwick::ThreadPriority {

namespace {
constexpr int kUtilityNice = 10;
}

void lowerCurrentThreadToUtility()
{
    // On Linux a nice value set for a thread id applies to that thread alone.
    const id_t tid = static_cast<id_t>(::gettid());
    // -1 is a valid nice value, so only errno, cleared first, tells it from a failure.
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    // Only ever raises the value: a thread at 15 stays there.
    if (errno == 0 && current < kUtilityNice)
        ::setpriority(PRIO_PROCESS, tid, kUtilityNice);
}

int currentNice()
{
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    return errno == 0 ? nice : 0;
}

void adoptNice(int nice)
{
    thread_local std::optional<int> threadNice;
    if (!threadNice)
        threadNice = currentNice();
    if (*threadNice == nice)
        return;
    // Remembered only on success, so a refused change is tried again at the next call.
    if (::setpriority(PRIO_PROCESS, id_t(::gettid()), nice) == 0)
        threadNice = nice;
}

int currentThreadNice()
{
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

}  // namespace tarnwick::ThreadPriority
