#include "core/CancellationFlag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tarnwick;

TEST(CancellationFlagTest, StartsClearAndStaysSetOnceCancelledAcrossThreads)
{
    CancellationFlag flag;
    EXPECT_FALSE(flag.isCancelled());
    std::atomic<long> polls{0};
    std::thread worker([&] {
        while (!flag.isCancelled())
            ++polls;
    });
    while (polls.load() == 0)
        std::this_thread::yield();
    flag.cancel();
    worker.join();  // would hang if the worker never saw the flag
    EXPECT_TRUE(flag.isCancelled());
    flag.cancel();
    EXPECT_TRUE(flag.isCancelled());
}
