#include "scan/ScanConcurrencyGate.h"

#include <algorithm>
#include <cstddef>

namespace tarnwick {

ScanConcurrencyGate::ScanConcurrencyGate(int limit, std::chrono::nanoseconds lease) : limit_(limit), lease_(lease) {}

void ScanConcurrencyGate::acquire(Resume resume)
{
    int id = 0;
    {
        std::lock_guard lock(lock_);
        id = ++lastID_;
        const Clock::time_point now = Clock::now();
        purgeExpired(now);
        if (int(holders_.size()) >= limit_) {
            waiters_.push_back({id, std::move(resume)});
            return;
        }
        holders_.push_back({id, now + lease_});
    }
    // Resumed outside the lock: the acquirer may call back into the gate.
    resume(id);
}

void ScanConcurrencyGate::release(int leaseId)
{
    Granted granted;
    {
        std::lock_guard lock(lock_);
        std::erase_if(holders_, [leaseId](const Holder& holder) { return holder.id == leaseId; });
        granted = grantWaiters();
    }
    for (auto& [resume, id] : granted)
        resume(id);
}

void ScanConcurrencyGate::cancelAll()
{
    std::vector<Waiter> abandoned;
    {
        std::lock_guard lock(lock_);
        abandoned.swap(waiters_);
    }
    for (Waiter& waiter : abandoned)
        waiter.resume(-1);
}

int ScanConcurrencyGate::holderCount() const
{
    std::lock_guard lock(lock_);
    return int(holders_.size());
}

int ScanConcurrencyGate::waiterCount() const
{
    std::lock_guard lock(lock_);
    return int(waiters_.size());
}

void ScanConcurrencyGate::purgeExpired(Clock::time_point now)
{
    std::erase_if(holders_, [now](const Holder& holder) { return holder.expires <= now; });
}

ScanConcurrencyGate::Granted ScanConcurrencyGate::grantWaiters()
{
    Granted granted;
    const Clock::time_point now = Clock::now();
    purgeExpired(now);
    size_t taken = 0;
    while (int(holders_.size()) < limit_ && taken < waiters_.size()) {
        Waiter& waiter = waiters_[taken++];
        holders_.push_back({waiter.id, now + lease_});
        granted.emplace_back(std::move(waiter.resume), waiter.id);
    }
    waiters_.erase(waiters_.begin(), waiters_.begin() + std::ptrdiff_t(taken));
    return granted;
}

}  // namespace tarnwick
