#include "platform/SerialWorker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tarnwick {

struct SerialWorker::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool ended = false;
    std::thread::id id;
};

SerialWorker::SerialWorker() : state_(std::make_shared<State>())
{
    // The thread shares the state, so it may outlive this object when a job of its own destroyed it.
    std::thread thread([state = state_] {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
            if (state->jobs.empty())
                break;
            std::function<void()> job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // what the job held goes here, on this thread, before the next one
            lock.lock();
        }
        state->ended = true;
        state->finished.notify_all();
    });
    {
        std::lock_guard lock(state_->mutex);
        state_->id = thread.get_id();
    }
    thread.detach();
}

SerialWorker::~SerialWorker()
{
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    if (std::this_thread::get_id() != state_->id)
        state_->finished.wait(lock, [this] { return state_->ended; });
}

void SerialWorker::post(std::function<void()> job)
{
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
}

}  // namespace tarnwick
