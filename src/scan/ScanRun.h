#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "scan/ScanEngine.h"

namespace tarnwick {

// Results of a watchdog run in the order actions finished. Late actions still append after the
// run has read it.
class ScanResultCollector {
public:
    void append(ScanEngine::ActionResult result);
    qsizetype count() const;
    QList<ScanEngine::ActionResult> results() const;

private:
    mutable std::mutex lock_;
    QList<ScanEngine::ActionResult> results_;
};

// The two ways a plan is run, with the per-action scan passed in so the run can be exercised on
// its own. The runner must own everything it uses: it may outlive the run.
namespace ScanRun {

using ActionRunner = std::function<ScanEngine::ActionResult(const RuleItem&, const RuleAction&)>;

ScanEngine::WatchdogResult watchdog(const ScanEngine::Plan& plan, std::chrono::nanoseconds timeout,
                                    const ScanEngine::ProgressCallback& onActionFinished,
                                    const ScanWatchdogSettings& settings, ActionRunner runner);

QList<ScanEngine::ActionResult> all(const ScanEngine::Plan& plan, const ScanEngine::ProgressCallback& onActionFinished,
                                    ActionRunner runner);

// The same run for a plan found one pair at a time: each pair added starts at once on a free thread (one
// per processor at most, two at least), and finish(), which runs actions on the calling thread too,
// returns every result ascending by id once all are done.
class All {
public:
    All(ScanEngine::ProgressCallback onActionFinished, ActionRunner runner);
    ~All();
    All(const All&) = delete;
    All& operator=(const All&) = delete;
    void add(ScanEngine::PlanEntry entry);
    QList<ScanEngine::ActionResult> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Ascending by action id.
void sortById(QList<ScanEngine::ActionResult>& results);

}  // namespace ScanRun

}  // namespace tarnwick
