#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/system/BootClock.h"

namespace tarnwick {

// Hands out numbered leases to scan actions: at most `limit` valid at once, first come first
// served. There is no timer: an expired lease is dropped only at the next acquire or release.
class ScanConcurrencyGate {
public:
    using Clock = BootClock;
    // Receives the lease id (>= 1) when granted, or -1 when the gate gave up on the acquirer.
    using Resume = std::function<void(int leaseId)>;

    explicit ScanConcurrencyGate(int limit = 4, std::chrono::nanoseconds lease = std::chrono::seconds(90));

    // Grants at once (calling `resume` before returning) or queues the acquirer.
    void acquire(Resume resume);
    // Ends the lease and grants waiters the freed places, oldest first.
    void release(int leaseId);
    // Every queued acquirer is resumed with -1, oldest first; holders keep their leases.
    void cancelAll();

    int holderCount() const;
    int waiterCount() const;

private:
    struct Holder {
        int id = 0;
        Clock::time_point expires;
    };
    struct Waiter {
        int id = 0;
        Resume resume;
    };
    using Granted = std::vector<std::pair<Resume, int>>;

    void purgeExpired(Clock::time_point now);
    Granted grantWaiters();

    const int limit_;
    const std::chrono::nanoseconds lease_;
    mutable std::mutex lock_;
    std::vector<Holder> holders_;
    std::vector<Waiter> waiters_;
    int lastID_ = 0;
};

}  // namespace tarnwick
