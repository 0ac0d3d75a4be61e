/*
 * Counts activities through move-only tokens: the one token holding the counts pointer is active,
 * and giving that pointer up is what ends or transfers the activity.
 */
#include "platform/system/ProcessActivity.h"

#include <utility>

namespace tarnwick {

ActivityToken ActivityToken::begin(quint64 options, const QString& reason, std::shared_ptr<ActivityCounts> counts)
{
    ActivityToken token;
    token.counts_ = counts ? std::move(counts) : processCounts();
    token.options_ = options;
    token.reason_ = reason;
    token.counts_->begun.fetch_add(1);
    return token;
}

ActivityToken::ActivityToken(ActivityToken&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), options_(other.options_), reason_(std::move(other.reason_))
{
}

ActivityToken& ActivityToken::operator=(ActivityToken&& other) noexcept
{
    if (this != &other) {
        // The activity held so far must end first, or its end would never be counted.
        end();
        counts_ = std::exchange(other.counts_, nullptr);
        options_ = other.options_;
        reason_ = std::move(other.reason_);
    }
    return *this;
}

void ActivityToken::end()
{
    // Emptying the pointer before counting makes a repeated call, the destructor's included, find
    // nothing to end.
    if (auto counts = std::exchange(counts_, nullptr))
        counts->ended.fetch_add(1);
}

std::shared_ptr<ActivityCounts> ActivityToken::processCounts()
{
    static const auto counts = std::make_shared<ActivityCounts>();
    return counts;
}

}  // namespace tarnwick
