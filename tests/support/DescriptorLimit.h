#pragma once
#include <sys/resource.h>

#include <algorithm>

namespace tarnwick::test {

// Lowers this process's soft limit on open descriptors (never above the hard one) until it goes.
struct DescriptorLimit {
    explicit DescriptorLimit(rlim_t soft)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min(soft, saved.rlim_max);
        ok = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    rlimit saved{};
    bool ok = false;
};

}  // namespace tarnwick::test
