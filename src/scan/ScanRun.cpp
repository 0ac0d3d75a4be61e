#include "scan/ScanRun.h"

#include "platform/system/BootClock.h"
#include "platform/system/Workers.h"
#include "scan/ScanConcurrencyGate.h"

#include <QSet>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <deque>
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
    All run(onActionFinished, std::move(runner));
    for (const ScanEngine::PlanEntry& entry : plan)
        run.add(entry);
    return run.finish();
}

struct ScanRun::All::State {
    ScanEngine::ProgressCallback onActionFinished;
    ActionRunner runner;
    std::mutex lock;
    std::deque<ScanEngine::PlanEntry> waiting;
    int running = 0;  // threads taking actions, the caller's not counted
    int limit = 1;
    QList<ScanEngine::ActionResult> results;
    bool finished = false;
    WorkGroup threads;  // last: waited for before the rest goes

    // Takes actions until none waits; a thread of the group stops counting itself, under the lock, when
    // it finds none, so an action added after that starts a thread of its own.
    void work(bool counted)
    {
        std::unique_lock guard(lock);
        while (!waiting.empty()) {
            const ScanEngine::PlanEntry entry = std::move(waiting.front());
            waiting.pop_front();
            guard.unlock();
            ScanEngine::ActionResult result = runner(entry.first, entry.second);
            if (onActionFinished)
                onActionFinished(entry.second.id);
            guard.lock();
            results.append(std::move(result));
        }
        if (counted)
            --running;
    }
};

ScanRun::All::All(ScanEngine::ProgressCallback onActionFinished, ActionRunner runner)
    : state_(std::make_unique<State>())
{
    state_->onActionFinished = std::move(onActionFinished);
    state_->runner = std::move(runner);
    // Two at least, so that a long action never holds back the next.
    state_->limit = std::max(2, QThread::idealThreadCount());
}

ScanRun::All::~All()
{
    finish();
}

void ScanRun::All::add(ScanEngine::PlanEntry entry)
{
    State& state = *state_;
    std::lock_guard guard(state.lock);
    state.waiting.push_back(std::move(entry));
    // At the limit a busy thread takes it once its action is done.
    if (state.running >= state.limit)
        return;
    ++state.running;
    state.threads.start([&state] { state.work(true); });
}

QList<ScanEngine::ActionResult> ScanRun::All::finish()
{
    State& state = *state_;
    if (std::exchange(state.finished, true))
        return {};
    state.work(false);
    state.threads.wait();
    QList<ScanEngine::ActionResult> results = std::exchange(state.results, {});
    sortById(results);
    return results;
}

}  // namespace tarnwick
