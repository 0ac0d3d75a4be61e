#include "scan/ScanRun.h"

#include "platform/BootClock.h"
#include "platform/Workers.h"
#include "scan/ScanConcurrencyGate.h"

#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace tarnwick {

void ScanResultCollector::append(ScanEngine::ActionResult result)
{
    std::lock_guard lock(lock_);
    results_.append(std::move(result));
}

qsizetype ScanResultCollector::count() const
{
    std::lock_guard lock(lock_);
    return results_.size();
}

QList<ScanEngine::ActionResult> ScanResultCollector::results() const
{
    std::lock_guard lock(lock_);
    return results_;
}

void ScanRun::sortById(QList<ScanEngine::ActionResult>& results)
{
    std::stable_sort(results.begin(), results.end(),
                     [](const ScanEngine::ActionResult& a, const ScanEngine::ActionResult& b) { return a.id < b.id; });
}

ScanEngine::WatchdogResult ScanRun::watchdog(const ScanEngine::Plan& plan, std::chrono::nanoseconds timeout,
                                             const ScanEngine::ProgressCallback& onActionFinished,
                                             const ScanWatchdogSettings& settings, ActionRunner runner)
{
    using Clock = BootClock;
    // Per-action tasks are never waited for or cancelled; they hold these by shared pointer, so a
    // late one finishes against them after the run has returned.
    const auto collector = std::make_shared<ScanResultCollector>();
    const auto gate = std::make_shared<ScanConcurrencyGate>(settings.leaseLimit, settings.lease);
    const auto sharedRunner = std::make_shared<const ActionRunner>(std::move(runner));
    const auto callback = std::make_shared<const ScanEngine::ProgressCallback>(onActionFinished);
    const qsizetype total = plan.size();

    for (const ScanEngine::PlanEntry& entry : plan) {
        const auto pair = std::make_shared<const ScanEngine::PlanEntry>(entry);
        gate->acquire([collector, gate, sharedRunner, callback, pair](int leaseId) {
            if (leaseId < 0)
                return;
            // A thread at once: an action that hangs must not hold back the ones after it.
            Workers::runNow(
                [collector, gate, sharedRunner, callback, pair, leaseId] {
                    collector->append((*sharedRunner)(pair->first, pair->second));
                    if (*callback)
                        (*callback)(pair->second.id);
                    gate->release(leaseId);
                },
                WorkPriority::utility);
        });
    }

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + timeout;
    Clock::time_point lastProgressAt = start;
    qsizetype lastCount = 0;
    if (Clock::now() < deadline) {
        for (;;) {
            const qsizetype count = collector->count();
            if (count >= total)
                break;
            if (count != lastCount)
                lastProgressAt = Clock::now();
            if (count * 10 >= total * 9 && Clock::now() - lastProgressAt > settings.quietPeriod)
                break;
            std::this_thread::sleep_for(settings.pollInterval);
            if (!(Clock::now() < deadline))
                break;
            lastCount = count;
        }
    }

    gate->cancelAll();
    ScanEngine::WatchdogResult outcome;
    outcome.results = collector->results();
    QSet<QString> finished;
    for (const ScanEngine::ActionResult& result : std::as_const(outcome.results))
        finished.insert(result.id);
    for (const ScanEngine::PlanEntry& entry : plan) {
        if (!finished.contains(entry.second.id))
            outcome.hungActionIDs.append(entry.second.id);
    }
    sortById(outcome.results);
    return outcome;
}

QList<ScanEngine::ActionResult> ScanRun::all(const ScanEngine::Plan& plan,
                                             const ScanEngine::ProgressCallback& onActionFinished, ActionRunner runner)
{
    QList<ScanEngine::ActionResult> results;
    std::mutex lock;
    std::atomic<qsizetype> next = 0;
    const auto work = [&] {
        for (qsizetype index = next++; index < plan.size(); index = next++) {
            const ScanEngine::PlanEntry& entry = plan[index];
            ScanEngine::ActionResult result = runner(entry.first, entry.second);
            if (onActionFinished)
                onActionFinished(entry.second.id);
            std::lock_guard guard(lock);
            results.append(std::move(result));
        }
    };
    const int workers = int(std::min<qsizetype>(plan.size(), std::max(1, QThread::idealThreadCount())));
    {
        WorkGroup threads;
        for (int i = 1; i < workers; ++i)
            threads.start(work);
        work();
    }
    sortById(results);
    return results;
}

}  // namespace tarnwick
