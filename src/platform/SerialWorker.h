#pragma once
#include <functional>
#include <memory>

namespace tarnwick {

// One thread that runs the jobs given to it one after another, in order. Going away, it first finishes
// the jobs already given; a job that lets go of the worker's last owner only ends it after that job.
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> job);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick
