#pragma once
#include <functional>
#include <string>

namespace tarnwick::test {

struct UnprivilegedResult {
    bool ran = false;     // the child started and dropped its privileges
    int exitStatus = -1;  // the child's exit status
    std::string output;   // what the function returned
};

inline constexpr unsigned kNobodyId = 65534;

// Runs `fn` in a forked child that first drops to uid/gid 65534 and reports fn's result through a pipe.
// Used for "cannot read" cases, which root would not see. Only async-signal-safe-ish work belongs in fn:
// plain file-system calls and the code under test.
UnprivilegedResult runAsUnprivileged(const std::function<std::string()>& fn, unsigned uid = kNobodyId,
                                     unsigned gid = kNobodyId);

bool isRoot();

}  // namespace tarnwick::test
