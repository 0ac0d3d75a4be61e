#pragma once

#include <chrono>
#include <ctime>

namespace tarnwick {

// A monotonic clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME), so a deadline
// set before a suspend has passed after a long one.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept
    {
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(duration(rep(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
    }
};

}  // namespace tarnwick
