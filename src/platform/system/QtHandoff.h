#pragma once

// Qt is not built with ThreadSanitizer, so the locks its thread pool and event queue take are invisible to
// it: a job's captures written on one thread and read on the pool's thread look like a race. These mark the
// hand-overs Qt makes in our place; outside a ThreadSanitizer build they are nothing.
#if defined(__SANITIZE_THREAD__)
#define TARNWICK_TSAN_HANDOFF 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TARNWICK_TSAN_HANDOFF 1
#endif
#endif

#ifdef TARNWICK_TSAN_HANDOFF
extern "C" {
void __tsan_acquire(void* address);
void __tsan_release(void* address);
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
}
#endif

namespace tarnwick::QtHandoff {

// The token of work posted to the GUI thread's event queue.
inline char guiQueue = 0;

// What this thread did so far is seen by the thread that next calls `received` with the same token.
inline void handed(const void* token)
{
#ifdef TARNWICK_TSAN_HANDOFF
    __tsan_release(const_cast<void*>(token));
#else
    (void)token;
#endif
}

inline void received(const void* token)
{
#ifdef TARNWICK_TSAN_HANDOFF
    __tsan_acquire(const_cast<void*>(token));
#else
    (void)token;
#endif
}

// While alive, this thread's own writes go unrecorded: for the copy Qt makes of a functor into storage of
// its own, which the receiving side reads only after `received`.
class CopyIntoQt {
public:
#ifdef TARNWICK_TSAN_HANDOFF
    CopyIntoQt()
    {
        __tsan_ignore_thread_begin();
    }
    ~CopyIntoQt()
    {
        __tsan_ignore_thread_end();
    }
#else
    CopyIntoQt() {}
#endif
    CopyIntoQt(const CopyIntoQt&) = delete;
    CopyIntoQt& operator=(const CopyIntoQt&) = delete;
};

}  // namespace tarnwick::QtHandoff
