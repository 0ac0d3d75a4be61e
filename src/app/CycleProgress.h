#pragma once

namespace tarnwick {

// What the shell tells its menus and the panel about the running cycle, copied from the cleanup store.
struct CycleProgress {
    enum class Phase { home, scanning, results, cleaning, done };
    Phase phase = Phase::home;
    int scanTotalCount = 0;
    int scanCompletedCount = 0;
    int cleanTotalFiles = 0;
    int cleanCompletedFiles = 0;
    bool operator==(const CycleProgress&) const = default;
};

}  // namespace tarnwick
