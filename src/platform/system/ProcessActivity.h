#pragma once

#include <QString>

#include <atomic>
#include <memory>

namespace tarnwick {

// How many activities began and ended; tests read it to see each one end exactly once.
struct ActivityCounts {
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};
};

// A stretch of work the system should know about. The only activity asked for (user initiated, idle sleep
// allowed) needs nothing held on Linux, so the token only keeps its count. Ends at the latest when destroyed.
class ActivityToken {
public:
    static constexpr quint64 userInitiatedAllowingIdleSystemSleep = 0x00EFFFFF;

    // Starts an activity, counted in `counts` until it ends.
    static ActivityToken begin(quint64 options, const QString& reason,
                               std::shared_ptr<ActivityCounts> counts = processCounts());
    ActivityToken() = default;
    ActivityToken(ActivityToken&& other) noexcept;
    ActivityToken& operator=(ActivityToken&& other) noexcept;
    ActivityToken(const ActivityToken&) = delete;
    ActivityToken& operator=(const ActivityToken&) = delete;
    ~ActivityToken() { end(); }

    // Once; later calls do nothing.
    void end();
    bool isActive() const { return counts_ != nullptr; }
    quint64 options() const { return options_; }
    const QString& reason() const { return reason_; }

    // The counts every activity of the process shares unless given its own.
    static std::shared_ptr<ActivityCounts> processCounts();

private:
    std::shared_ptr<ActivityCounts> counts_;
    quint64 options_ = 0;
    QString reason_;
};

}  // namespace tarnwick
