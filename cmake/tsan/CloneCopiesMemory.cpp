// Linked into every program of a ThreadSanitizer build.
//
// Qt starts child processes with clone(CLONE_VM | CLONE_VFORK): the child runs in the parent's memory until
// it execs. The runtime treats any clone as a fork and, in a child of a threaded process, switches the
// calling thread's checks off for good; with shared memory that is the parent's thread state, so every later
// lock of that thread goes unseen (false reports) or the next thread it starts ends the program. A child
// with a copy of the memory behaves the same for Qt, which reports a failed exec through a pipe.
#include <sched.h>

#include <cstdarg>

extern "C" int __interceptor_clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept
{
    va_list rest;
    va_start(rest, arg);
    void* parentTid = va_arg(rest, void*);
    void* tls = va_arg(rest, void*);
    void* childTid = va_arg(rest, void*);
    va_end(rest);
    return __interceptor_clone(fn, stack, flags & ~CLONE_VM, arg, parentTid, tls, childTid);
}
