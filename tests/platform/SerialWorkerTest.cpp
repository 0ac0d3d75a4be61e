#include "platform/SerialWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

// Jobs run one at a time in the order given, and going away waits for those already given.
TEST(SerialWorker, RunsJobsInOrderAndFinishesThemBeforeItGoes)
{
    std::vector<int> order;
    std::atomic<int> running = 0;
    bool overlapped = false;
    {
        SerialWorker worker;
        for (int i = 0; i < 50; ++i) {
            worker.post([&, i] {
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                if (i == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

// A job may hold the last owner of its own worker: letting go of it there neither deadlocks nor leaves
// anything running on freed memory.
TEST(SerialWorker, AJobMayReleaseItsOwnWorker)
{
    struct Owner {
        SerialWorker worker;
    };
    std::promise<void> released;
    auto owner = std::make_shared<Owner>();
    Owner* raw = owner.get();
    raw->worker.post([owner = std::move(owner), &released]() mutable {
        owner.reset();
        released.set_value();
    });
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tarnwick
