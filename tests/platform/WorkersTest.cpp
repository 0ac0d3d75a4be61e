#include "platform/system/Workers.h"

#include "platform/fs/DirWalkerPool.h"
#include "platform/system/ThreadPriority.h"

#include <QCoreApplication>
#include <QDir>
#include <QObject>
#include <QSemaphore>
#include <QThread>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

int threadsOfThisProcess()
{
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

void runEventsFor(std::chrono::milliseconds span)
{
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(1ms);
    }
}

// Posted from a worker, a result reaches a receiver that still lives and is dropped for one destroyed
// before the GUI thread got to it, without touching the freed object.
TEST(Workers, PostToGuiDeliversOnlyWhileTheReceiverLives)
{
    struct Receiver : QObject {
        int got = 0;
    };
    auto* kept = new Receiver;
    auto* gone = new Receiver;
    QPointer<Receiver> keptPointer(kept);
    QPointer<Receiver> gonePointer(gone);
    std::binary_semaphore posted(0);
    Workers::run([keptPointer, gonePointer, &posted] {
        for (int i = 0; i < 3; ++i) {
            postToGui(keptPointer, [i](Receiver& r) { r.got += i + 1; });
            postToGui(gonePointer, [](Receiver& r) { r.got = -1; });
        }
        posted.release();
    });
    ASSERT_TRUE(posted.try_acquire_for(10s));
    delete gone;
    runEventsFor(50ms);
    EXPECT_EQ(kept->got, 6);
    EXPECT_TRUE(gonePointer.isNull());
    delete kept;
}

// Jobs run one at a time in the order given, and going away waits for those already given.
TEST(Workers, SerialQueueKeepsOrderAndFinishesItsJobsBeforeItGoes)
{
    std::vector<int> order;
    std::atomic<int> running = 0;
    bool overlapped = false;
    {
        SerialQueue queue;
        for (int i = 0; i < 50; ++i) {
            queue.post([&, i] {
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                if (i == 0 || i == 25)
                    std::this_thread::sleep_for(30ms);
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[size_t(i)], i);
    EXPECT_FALSE(overlapped);
}

// A job may hold the last owner of its own queue: letting go of it there neither deadlocks nor leaves
// the jobs after it unrun or running on freed memory.
TEST(Workers, AJobMayReleaseItsOwnSerialQueue)
{
    struct Owner {
        SerialQueue queue;
    };
    std::binary_semaphore hold(0);
    std::promise<void> released;
    std::promise<void> after;
    auto owner = std::make_shared<Owner>();
    Owner* raw = owner.get();
    raw->queue.post([&hold] { hold.acquire(); });
    raw->queue.post([owner = std::move(owner), &released]() mutable {
        owner.reset();
        released.set_value();
    });
    // Queued behind the one that ends the queue: it still runs, on the drain's own hold of the state.
    raw->queue.post([&after] { after.set_value(); });
    hold.release();
    EXPECT_EQ(released.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(after.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(Workers::waitForDone(10s));
}

// A group goes only when its tasks have ended, so they may use the caller's stack; a wait that runs out
// says so, and the task, holding what it writes by shared pointer, ends safely later.
TEST(Workers, GroupsJoinAndATimedWaitThatExpiresLeavesTheWorkSafe)
{
    std::atomic<int> ended = 0;
    {
        WorkGroup group;
        for (int i = 0; i < 8; ++i)
            group.start([&ended] {
                std::this_thread::sleep_for(20ms);
                ended.fetch_add(1);
            });
    }
    EXPECT_EQ(ended.load(), 8);

    auto gate = std::make_shared<std::binary_semaphore>(0);
    auto result = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> watch = result;
    {
        WorkGroup group;
        group.start([gate, result] {
            gate->acquire();
            result->store(42);
        });
        EXPECT_FALSE(group.waitFor(20ms));
        gate->release();
        EXPECT_TRUE(group.waitFor(10s));
    }
    EXPECT_EQ(result->load(), 42);

    // The caller gives up and lets go of everything; the late work still has what it writes.
    gate = std::make_shared<std::binary_semaphore>(0);
    auto late = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> lateWatch = late;
    auto done = std::make_shared<std::binary_semaphore>(0);
    Workers::runNow([gate, late, done] {
        gate->acquire();
        late->store(7);
        done->release();
    });
    EXPECT_FALSE(done->try_acquire_for(20ms));
    late.reset();
    EXPECT_FALSE(lateWatch.expired());
    gate->release();
    EXPECT_TRUE(done->try_acquire_for(10s));
    EXPECT_TRUE(Workers::waitForDone(10s));
    EXPECT_TRUE(lateWatch.expired());
}

// Waiting for the workers drains queued work on every pool, including work that starts at once while
// the bounded pool is full.
TEST(Workers, WaitForDoneDrainsEveryPool)
{
    std::atomic<int> ran = 0;
    for (int i = 0; i < 64; ++i) {
        Workers::run([&ran] {
            std::this_thread::sleep_for(2ms);
            ran.fetch_add(1);
        });
        Workers::run([&ran] { ran.fetch_add(1); }, WorkPriority::utility);
    }
    Workers::runNow([&ran] { ran.fetch_add(1); });
    EXPECT_TRUE(Workers::waitForDone());
    EXPECT_EQ(ran.load(), 129);
}

// A named pool is made once: asking again by its name gives it back whatever else is asked. Its work runs
// at its priority and is drained by waitForDone like the shared pools' work.
TEST(Workers, NamedPoolsAreKeptByNameRunAtTheirPriorityAndAreWaitedFor)
{
    struct Case {
        const char* name;
        WorkPriority priority;
        int nice;
    };
    // Relative to the nice value the suite was started with (a packager's build may run it lowered).
    const int base = ThreadPriority::currentThreadNice();
    for (const Case& c : {Case{"test-normal", WorkPriority::normal, base},
                          Case{"test-utility", WorkPriority::utility, std::max(base, 10)}}) {
        SCOPED_TRACE(c.name);
        WorkPool& pool = Workers::pool(c.name, 2, c.priority);
        EXPECT_EQ(&Workers::pool(c.name, 7, WorkPriority::normal), &pool);
        std::atomic<int> ran = 0;
        std::atomic<int> otherNice = 0;
        for (int i = 0; i < 20; ++i)
            pool.run([&] {
                std::this_thread::sleep_for(2ms);
                if (ThreadPriority::currentThreadNice() != c.nice)
                    otherNice.fetch_add(1);
                ran.fetch_add(1);
            });
        EXPECT_TRUE(Workers::waitForDone(10s));
        EXPECT_EQ(ran.load(), 20);
        EXPECT_EQ(otherNice.load(), 0);
    }
}

// Waiting for the workers ends every thread they started, the walking threads of folder walks and
// the threads of named pools included, so the process is left with the threads it had before.
TEST(Workers, WaitForDoneEndsEveryThreadTheWorkStarted)
{
    ASSERT_TRUE(Workers::waitForDone(10s));
    const int before = threadsOfThisProcess();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("tree%1/a/b/c").arg(i)));
    struct Counter : DirWalkerPool::Visitor {
        std::atomic<int> folders = 0;
        bool visit(const DirWalkerPool::Folder&) override
        {
            std::this_thread::sleep_for(1ms);  // long enough for the walk to share out its trees
            folders.fetch_add(1);
            return true;
        }
    } counter;
    std::vector<DirWalkerPool::Tree> trees;
    for (int i = 0; i < 64; ++i)
        trees.push_back({QStringLiteral("%1/tree%2").arg(dir.path()).arg(i).toStdString(), &counter, {}});
    DirWalkerPool::walk(trees);
    EXPECT_EQ(counter.folders.load(), 64 * 4);

    for (int i = 0; i < 8; ++i) {
        Workers::pool("test-threads", 4).run([] { std::this_thread::sleep_for(5ms); });
        Workers::runNow([] { std::this_thread::sleep_for(5ms); }, WorkPriority::utility);
    }
    EXPECT_GT(threadsOfThisProcess(), before);
    ASSERT_TRUE(Workers::waitForDone(10s));
    // An ended thread leaves the kernel's list a moment after it is joined. Idle pool threads that
    // were left alone would stay far longer than this.
    for (int i = 0; i < 500 && threadsOfThisProcess() > before; ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_LE(threadsOfThisProcess(), before);
}

// Utility work runs lowered; normal work after it on the shared pools is not.
TEST(Workers, UtilityWorkRunsLoweredAndNormalWorkDoesNot)
{
    std::atomic<int> utilityNice = -100;
    std::atomic<int> highestNormalNice = -100;
    for (int round = 0; round < 4; ++round) {
        Workers::run([&] { utilityNice = ThreadPriority::currentThreadNice(); }, WorkPriority::utility);
        Workers::runNow([&] { utilityNice = ThreadPriority::currentThreadNice(); }, WorkPriority::utility);
        ASSERT_TRUE(Workers::waitForDone(10s));
        for (int i = 0; i < 8; ++i) {
            Workers::run([&] {
                const int nice = ThreadPriority::currentThreadNice();
                int seen = highestNormalNice.load();
                while (nice > seen && !highestNormalNice.compare_exchange_weak(seen, nice)) {
                }
            });
            Workers::runNow([&] {
                const int nice = ThreadPriority::currentThreadNice();
                int seen = highestNormalNice.load();
                while (nice > seen && !highestNormalNice.compare_exchange_weak(seen, nice)) {
                }
            });
        }
        ASSERT_TRUE(Workers::waitForDone(10s));
    }
    const int base = ThreadPriority::currentThreadNice();
    EXPECT_EQ(utilityNice.load(), std::max(base, 10));
    EXPECT_EQ(highestNormalNice.load(), base);
}

// Work that starts at once is not queued behind a full pool: here it is what frees the pool.
TEST(Workers, WorkThatStartsAtOnceRunsWhileThePoolIsFull)
{
    for (const WorkPriority priority : {WorkPriority::normal, WorkPriority::utility}) {
        SCOPED_TRACE(priority == WorkPriority::normal ? "normal" : "utility");
        // More than either bounded pool has threads.
        const int blockers = std::max(2, QThread::idealThreadCount()) + QThreadPool::globalInstance()->maxThreadCount();
        auto release = std::make_shared<QSemaphore>();
        std::atomic<int> unblocked = 0;
        for (int i = 0; i < blockers; ++i)
            Workers::run(
                [release, &unblocked] {
                    if (release->tryAcquire(1, 30000))
                        unblocked.fetch_add(1);
                },
                priority);
        QSemaphore ran;
        Workers::runNow(
            [release, &ran, blockers] {
                ran.release();
                release->release(blockers);
            },
            priority);
        EXPECT_TRUE(ran.tryAcquire(1, 5000));
        release->release(blockers);  // lets the pool go should the one above not have run
        EXPECT_TRUE(Workers::waitForDone());
        EXPECT_GE(unblocked.load(), blockers);
    }
}

// A computed value comes back through the future.
TEST(Workers, ComputeHandsBackTheValue)
{
    QFuture<int> future = Workers::compute([] { return 6 * 7; }, WorkPriority::utility);
    future.waitForFinished();
    EXPECT_EQ(future.result(), 42);
}

// A receiver whose last owner is the continuation itself goes once the result is applied, and only once,
// whether the future was finished before or after it was handed over; one that died first gets nothing.
TEST(Workers, WhenReadyMayHoldTheLastReferenceToItsReceiver)
{
    struct Receiver : QObject {
        explicit Receiver(int* applied, bool* destroyed) : applied(applied), destroyed(destroyed) {}
        ~Receiver() override { *destroyed = true; }
        int* applied;
        bool* destroyed;
    };
    for (const bool finishedFirst : {true, false}) {
        int applied = 0;
        bool destroyed = false;
        auto owner = std::make_shared<Receiver>(&applied, &destroyed);
        QObject* receiver = owner.get();
        std::binary_semaphore go(0);
        QFuture<int> future = Workers::compute([&go] {
            go.acquire();
            return 7;
        });
        if (finishedFirst) {
            go.release();
            future.waitForFinished();
        }
        whenReady(future, receiver, [held = std::move(owner)](int value) { *held->applied += value; });
        if (!finishedFirst)
            go.release();
        for (int i = 0; i < 2000 && !destroyed; ++i)
            runEventsFor(1ms);
        EXPECT_EQ(applied, 7) << finishedFirst;
        EXPECT_TRUE(destroyed) << finishedFirst;
        runEventsFor(20ms);  // the watcher's own deletion, which must not meet its receiver again
    }

    int applied = 0;
    auto* gone = new QObject;
    std::binary_semaphore go(0);
    QFuture<int> future = Workers::compute([&go] {
        go.acquire();
        return 1;
    });
    whenReady(future, gone, [&applied](int value) { applied += value; });
    delete gone;
    go.release();
    future.waitForFinished();
    runEventsFor(20ms);
    EXPECT_EQ(applied, 0);
}

}  // namespace
}  // namespace tarnwick
