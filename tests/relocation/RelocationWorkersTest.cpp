#include "relocation/RelocationFileOps.h"

#include "platform/system/ThreadPriority.h"
#include "platform/system/Workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

// The work of a group runs at the priority of the thread that made it, also on pool threads that ran
// another group's work at another priority just before.
TEST(RelocationWorkers, TasksRunAtThePriorityOfTheThreadThatMadeTheGroup)
{
    for (const int nice : {10, 0, 10}) {
        SCOPED_TRACE(nice);
        std::atomic<int> ran = 0;
        std::atomic<int> otherNice = 0;
        std::thread maker([&] {
            ThreadPriority::adoptNice(nice);
            ASSERT_EQ(ThreadPriority::currentThreadNice(), nice);
            RelocationWorkers workers(false, 0, 4);
            for (int i = 0; i < 64; ++i)
                workers.post([&] {
                    if (ThreadPriority::currentThreadNice() != nice)
                        otherNice.fetch_add(1);
                    ran.fetch_add(1);
                });
        });
        maker.join();
        EXPECT_EQ(ran.load(), 64);
        EXPECT_EQ(otherNice.load(), 0);
    }
}

// Groups made at the same time ask for more threads than their pool has: the ones without a thread wait
// for it and still run every task, the tasks that tasks give included, and going away leaves no thread
// of theirs behind to touch them.
TEST(RelocationWorkers, GroupsAtOnceShareTheirThreadsAndEachRunsEveryTask)
{
    constexpr int groups = 6;
    constexpr int tasksPerGroup = 300;
    std::vector<std::atomic<int>> ran(groups);
    std::vector<std::thread> makers;
    for (int g = 0; g < groups; ++g)
        makers.emplace_back([&, g] {
            RelocationWorkers workers(g % 2 == 0, 0, 4 * RelocationWorkers::defaultThreads());
            std::function<void(int)> task = [&](int depth) {
                ran[size_t(g)].fetch_add(1);
                if (depth < 2)
                    for (int k = 0; k < 2; ++k)
                        workers.post([&task, depth] { task(depth + 1); });
            };
            // Each task at depth 0 gives two, which each give two more: seven in all.
            for (int i = 0; i < tasksPerGroup / 7; ++i)
                workers.post([&task] { task(0); });
            EXPECT_TRUE(workers.waitIdle(30s));
        });
    for (std::thread& maker : makers)
        maker.join();
    for (int g = 0; g < groups; ++g)
        EXPECT_EQ(ran[size_t(g)].load(), tasksPerGroup / 7 * 7) << g;
    EXPECT_TRUE(Workers::waitForDone(10s));
}

}  // namespace
}  // namespace tarnwick::test
