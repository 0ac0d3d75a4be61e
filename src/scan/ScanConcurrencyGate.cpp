#include "scan/ScanConcurrencyGate.h"

#include <algorithm>
#include <cstddef>

namespace tarnwick {

ScanConcurrencyGate::ScanConcurrencyGate(int limit, std::chrono::nanoseconds lease) : m_limit(limit), m_lease(lease) {}

void ScanConcurrencyGate::acquire(Resume resume)
{
    int id = 0;
    {
        std::lock_guard lock(m_lock);
        id = ++m_lastID;
        const Clock::time_point now = Clock::now();
        purgeExpired(now);
        if (int(m_holders.size()) >= m_limit) {
            m_waiters.push_back({id, std::move(resume)});
            return;
        }
        m_holders.push_back({id, now + m_lease});
    }
    // Resumed outside the lock: the acquirer may call back into the gate.
    resume(id);
}

void ScanConcurrencyGate::release(int leaseId)
{
    Granted granted;
    {
        std::lock_guard lock(m_lock);
        std::erase_if(m_holders, [leaseId](const Holder& holder) { return holder.id == leaseId; });
        granted = grantWaiters();
    }
    for (auto& [resume, id] : granted)
        resume(id);
}

void ScanConcurrencyGate::cancelAll()
{
    std::vector<Waiter> abandoned;
    {
        std::lock_guard lock(m_lock);
        abandoned.swap(m_waiters);
    }
    for (Waiter& waiter : abandoned)
        waiter.resume(-1);
}

int ScanConcurrencyGate::holderCount() const
{
    std::lock_guard lock(m_lock);
    return int(m_holders.size());
}

int ScanConcurrencyGate::waiterCount() const
{
    std::lock_guard lock(m_lock);
    return int(m_waiters.size());
}

void ScanConcurrencyGate::purgeExpired(Clock::time_point now)
{
    std::erase_if(m_holders, [now](const Holder& holder) { return holder.expires <= now; });
}

ScanConcurrencyGate::Granted ScanConcurrencyGate::grantWaiters()
{
    Granted granted;
    const Clock::time_point now = Clock::now();
    purgeExpired(now);
    size_t taken = 0;
    while (int(m_holders.size()) < m_limit && taken < m_waiters.size()) {
        Waiter& waiter = m_waiters[taken++];
        m_holders.push_back({waiter.id, now + m_lease});
        granted.emplace_back(std::move(waiter.resume), waiter.id);
    }
    m_waiters.erase(m_waiters.begin(), m_waiters.begin() + std::ptrdiff_t(taken));
    return granted;
}

}  // namespace tarnwick
