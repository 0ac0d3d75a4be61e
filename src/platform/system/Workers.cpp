#include "platform/system/Workers.h"

#include "platform/system/ThreadPriority.h"

#include <QDeadlineTimer>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick {

namespace {

// Utility work still running when the program ends is given this long; a scan action that hangs on a
// dead mount must not hold the exit. So are named pools: their callers wait for them, and a walk's
// thread may be the one stuck on that mount. Normal work is waited for, as the application's pool is.
constexpr std::chrono::milliseconds utilityExitWait{5000};

// Threads for work that starts at once: bounded only so a runaway cannot exhaust the process.
constexpr int atOnceThreads = 512;

// Guards the pools below.
std::mutex poolsLock;

struct Pools {
    QThreadPool* utility = nullptr;
    QThreadPool* utilityAtOnce = nullptr;
    QThreadPool* normalOverflow = nullptr;
    std::vector<QThreadPool*> owned;  // those with a bounded exit wait first
    std::map<std::string, WorkPool*, std::less<>> named;
    std::size_t boundedCount = 0;
    bool exitWaitAdded = false;
};

// Never destroyed, as the pools it holds are not.
Pools& pools()
{
    static Pools* const all = new Pools;
    return *all;
}

// The token of every job's end, for those who wait for the pools to be idle.
char jobsEnded = 0;

// A job as the pools take it. Made and handed over before Qt sees it, so what the caller did before
// starting it is ordered before the job for ThreadSanitizer too (Qt's queue lock is invisible to it).
class Job final : public QRunnable {
public:
    Job(std::function<void()> work, WorkPriority priority) : work_(std::move(work)), priority_(priority)
    {
        setAutoDelete(true);
        QtHandoff::handed(this);
    }

    void run() override
    {
        QtHandoff::received(this);
        if (priority_ == WorkPriority::utility)
            ThreadPriority::lowerCurrentThreadToUtility();
        work_();
        work_ = nullptr;  // what it held goes before the waiters hear it has ended
        QtHandoff::handed(&jobsEnded);
    }

private:
    std::function<void()> work_;
    WorkPriority priority_;
};

bool waitedForDone(QThreadPool& pool, int msecs)
{
    const bool idle = pool.waitForDone(msecs);
    QtHandoff::received(&jobsEnded);
    return idle;
}

// The pools with a bounded exit wait get `boundedWait` once the others are done, else the same deadline.
bool waitForOwned(const QDeadlineTimer& deadline, std::optional<std::chrono::milliseconds> boundedWait = std::nullopt)
{
    std::vector<QThreadPool*> owned;
    std::size_t boundedCount = 0;
    {
        std::lock_guard lock(poolsLock);
        owned = pools().owned;
        boundedCount = pools().boundedCount;
    }
    // The others first: the work they hold is what waits for the named pools, which are idle then.
    bool idle = true;
    for (std::size_t i = boundedCount; i < owned.size(); ++i)
        idle = waitedForDone(*owned[i], int(deadline.remainingTime())) && idle;
    const QDeadlineTimer boundedDeadline = boundedWait ? QDeadlineTimer(*boundedWait) : deadline;
    for (std::size_t i = 0; i < boundedCount; ++i)
        idle = waitedForDone(*owned[i], int(boundedDeadline.remainingTime())) && idle;
    return idle;
}

// Never deleted, for the same reason as the utility exit wait is bounded. Called with the lock held.
QThreadPool* ownedPool(int threads, bool boundedExitWait)
{
    auto* pool = new QThreadPool;
    pool->setMaxThreadCount(threads);
    Pools& all = pools();
    if (!all.exitWaitAdded) {
        all.exitWaitAdded = true;
        qAddPostRoutine([] { waitForOwned(QDeadlineTimer(QDeadlineTimer::Forever), utilityExitWait); });
    }
    if (boundedExitWait)
        all.owned.insert(all.owned.begin() + std::ptrdiff_t(all.boundedCount++), pool);
    else
        all.owned.push_back(pool);
    return pool;
}

// Utility work that starts at once has a pool of its own, so an action that hangs never takes a thread
// from the bounded one. A utility pool's threads only ever run utility work, so each keeps the lowered
// priority once it has it. Normal work runs on the application's pool, which waits for it as it ends;
// work that starts at once goes there when it has a free thread, else to an overflow pool.
QThreadPool* poolFor(WorkPriority priority, bool atOnce)
{
    std::lock_guard lock(poolsLock);
    Pools& all = pools();
    if (priority == WorkPriority::utility) {
        QThreadPool*& pool = atOnce ? all.utilityAtOnce : all.utility;
        if (!pool)
            pool = ownedPool(atOnce ? atOnceThreads : std::max(2, QThread::idealThreadCount()), true);
        return pool;
    }
    if (atOnce) {
        if (!all.normalOverflow)
            all.normalOverflow = ownedPool(atOnceThreads, false);
        return all.normalOverflow;
    }
    return QThreadPool::globalInstance();
}

}  // namespace

void WorkPool::run(std::function<void()> job)
{
    threads_.start(new Job(std::move(job), priority_));
}

namespace Workers {

WorkPool& pool(std::string_view name, int threads, WorkPriority priority)
{
    std::lock_guard lock(poolsLock);
    Pools& all = pools();
    if (const auto found = all.named.find(name); found != all.named.end())
        return *found->second;
    QThreadPool* made = ownedPool(std::max(1, threads), true);
    made->setObjectName(QString::fromUtf8(name.data(), qsizetype(name.size())));
    // Kept, as the pool under it is.
    auto* handle = new WorkPool(*made, priority);
    all.named.emplace(std::string(name), handle);
    return *handle;
}

void run(std::function<void()> job, WorkPriority priority)
{
    poolFor(priority, false)->start(new Job(std::move(job), priority));
}

void runNow(std::function<void()> job, WorkPriority priority)
{
    auto* made = new Job(std::move(job), priority);
    if (priority == WorkPriority::normal && poolFor(priority, false)->tryStart(made))
        return;
    poolFor(priority, true)->start(made);
}

bool waitForDone(std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline = limit.count() < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(limit);
    // Work on one pool may start work on another (a scan's walk on the walking threads): a second round
    // finds what the first one's waits let start.
    bool idle = true;
    for (int round = 0; round < 2; ++round) {
        idle = waitedForDone(*QThreadPool::globalInstance(), int(deadline.remainingTime()));
        idle = waitForOwned(deadline) && idle;
    }
    return idle;
}

}  // namespace Workers

// ---- WorkGroup

struct WorkGroup::State {
    std::mutex mutex;
    std::condition_variable ended;
    int running = 0;
};

WorkGroup::WorkGroup(WorkPriority priority) : state_(std::make_shared<State>()), priority_(priority) {}

WorkGroup::~WorkGroup()
{
    wait();
}

void WorkGroup::start(std::function<void()> task)
{
    {
        std::lock_guard lock(state_->mutex);
        ++state_->running;
    }
    Workers::runNow(
        [state = state_, task = std::move(task)]() mutable {
            task();
            task = nullptr;  // what it held goes before the group hears it has ended
            std::lock_guard lock(state->mutex);
            if (--state->running == 0)
                state->ended.notify_all();
        },
        priority_);
}

bool WorkGroup::waitFor(std::chrono::milliseconds limit)
{
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait_for(lock, limit, [this] { return state_->running == 0; });
}

void WorkGroup::wait()
{
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [this] { return state_->running == 0; });
}

// ---- SerialQueue

struct SerialQueue::State {
    std::mutex mutex;
    std::condition_variable drained;
    std::deque<std::function<void()>> jobs;
    bool draining = false;
    std::thread::id drainer;
    WorkPriority priority = WorkPriority::normal;

    // One pool task at a time takes the jobs in order; it holds the state, so a job may end the queue.
    static void drain(const std::shared_ptr<State>& state)
    {
        std::unique_lock lock(state->mutex);
        state->drainer = std::this_thread::get_id();
        while (!state->jobs.empty()) {
            std::function<void()> job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // what the job held goes here, on this thread, before the next one
            lock.lock();
        }
        state->drainer = {};
        state->draining = false;
        state->drained.notify_all();
    }
};

SerialQueue::SerialQueue(WorkPriority priority) : state_(std::make_shared<State>())
{
    state_->priority = priority;
}

SerialQueue::~SerialQueue()
{
    std::unique_lock lock(state_->mutex);
    if (state_->drainer == std::this_thread::get_id())
        return;  // a job let go of its own queue: the drain it runs in finishes what is left
    state_->drained.wait(lock, [this] { return !state_->draining; });
}

void SerialQueue::post(std::function<void()> job)
{
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    if (state_->draining)
        return;
    state_->draining = true;
    // A thread at once: a queue's jobs may wait on other work and must not wait for a free thread first.
    Workers::runNow([state = state_] { State::drain(state); }, state_->priority);
}

}  // namespace tarnwick
