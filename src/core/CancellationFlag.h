#pragma once
#include <mutex>

namespace tarnwick {

// Shared between a store and the background work it starts; workers poll it. It is never cleared:
// a new operation takes a new flag, so a late result of the old one is recognised and dropped.
class CancellationFlag {
public:
    bool isCancelled() const
    {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    void cancel()
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }

private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
};

}  // namespace tarnwick
