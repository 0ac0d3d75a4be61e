#pragma once
#include <QCoreApplication>
#include <QFuture>
#include <QFutureWatcher>
#include <QMetaObject>
#include <QPointer>
#include <QPromise>

#include "platform/system/QtHandoff.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

class QThreadPool;

// The one way work leaves the GUI thread: two shared pools (one per priority), named pools for work that
// keeps threads of its own, groups of tasks waited for together, serial queues where order matters, and
// `postToGui` for bringing a result back. No thread the program starts is ever detached; the pools are
// waited for when it ends.
namespace tarnwick {

enum class WorkPriority {
    normal,
    utility,  // nice 10: long file-system walks and sends yield to the interface and other programs
};

class WorkPool;

namespace Workers {

// The pool of this name with `threads` threads at `priority`, made on first use and kept for the life of
// the program; later calls give the same pool whatever they ask for. waitForDone covers it; when the
// program ends it is waited for as long as utility work is.
WorkPool& pool(std::string_view name, int threads, WorkPriority priority = WorkPriority::normal);

}  // namespace Workers

// A pool of its own for one kind of work: its threads run only that work, so what it starts neither
// queues behind other work nor holds threads the shared pools need.
class WorkPool {
public:
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // On one of the pool's threads, as soon as one is free.
    void run(std::function<void()> job);

private:
    friend WorkPool& Workers::pool(std::string_view, int, WorkPriority);
    WorkPool(QThreadPool& threads, WorkPriority priority) : threads_(threads), priority_(priority) {}
    QThreadPool& threads_;
    WorkPriority priority_;
};

namespace Workers {

// On the priority's pool, as soon as one of its bounded number of threads is free.
void run(std::function<void()> job, WorkPriority priority = WorkPriority::normal);

// On a thread of the priority's pool at once, even when all of them are busy: for work a caller waits
// for with a deadline, or that may block for long, which must not queue behind other work.
void runNow(std::function<void()> job, WorkPriority priority = WorkPriority::normal);

// `work()` on the pool; its value comes back through the future.
template <typename Work>
auto compute(Work work, WorkPriority priority = WorkPriority::normal) -> QFuture<std::invoke_result_t<Work&>>
{
    using Result = std::invoke_result_t<Work&>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    run(
        [promise, work = std::move(work)]() mutable {
            if constexpr (std::is_void_v<Result>) {
                work();
            } else {
                promise->addResult(work());
            }
            promise->finish();
        },
        priority);
    return future;
}

// Waits until every pool, the named ones included, is idle and its threads have ended, or `limit` has
// passed (negative: no limit); true when idle.
bool waitForDone(std::chrono::milliseconds limit = std::chrono::milliseconds(-1));

}  // namespace Workers

// Tasks started together and waited for together. Going away it waits for the ones still running, so
// they may use what the caller holds on its stack.
class WorkGroup {
public:
    explicit WorkGroup(WorkPriority priority = WorkPriority::normal);
    ~WorkGroup();
    WorkGroup(const WorkGroup&) = delete;
    WorkGroup& operator=(const WorkGroup&) = delete;

    // Each task gets a thread at once (`Workers::runNow`).
    void start(std::function<void()> task);
    // True when every task started has ended within `limit`.
    bool waitFor(std::chrono::milliseconds limit);
    void wait();

private:
    struct State;
    std::shared_ptr<State> state_;
    WorkPriority priority_;
};

// Runs the jobs given to it one after another, in order, on the pool. Going away, it first finishes the
// jobs already given; a job that lets go of the queue's last owner only ends it after that job.
class SerialQueue {
public:
    explicit SerialQueue(WorkPriority priority = WorkPriority::normal);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> job);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Runs `apply(*receiver)` on the GUI thread later, unless the receiver is gone by then; callable from
// any thread. The pointer is only read on the GUI thread, where the receiver is destroyed, so make it
// there (a QPointer copied onto a worker is safe to pass on).
template <typename Receiver, typename Apply>
void postToGui(QPointer<Receiver> receiver, Apply apply)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return;
    // Qt's event queue, under its own lock, orders every post before the deliveries after it.
    QtHandoff::handed(&QtHandoff::guiQueue);
    QtHandoff::CopyIntoQt copying;
    QMetaObject::invokeMethod(
        app,
        [receiver = std::move(receiver), apply = std::move(apply)]() mutable {
            QtHandoff::received(&QtHandoff::guiQueue);
            if (receiver)
                apply(*receiver);
        },
        Qt::QueuedConnection);
}

// Runs `apply(result)` (or `apply()` for a void future) on the receiver's thread once `future` has
// finished, unless the receiver is gone by then or the future was cancelled. Unlike QFuture::then with a
// context, the receiver may die first, the application object included: its watcher goes with it.
template <typename T, typename Apply>
void whenReady(QFuture<T> future, QObject* receiver, Apply apply)
{
    auto* watcher = new QFutureWatcher<T>(receiver);
    QObject::connect(watcher, &QFutureWatcherBase::finished, receiver, [watcher, apply = std::move(apply)]() mutable {
        // Taken out of the connection, what `apply` holds goes when this returns. Left to the watcher's
        // deletion it may be the last hold on the receiver, which would then delete the watcher a second time.
        Apply run = std::move(apply);
        watcher->deleteLater();
        if (watcher->isCanceled())
            return;
        if constexpr (std::is_void_v<T>) {
            run();
        } else {
            if (watcher->future().resultCount() == 0)
                return;
            run(watcher->result());
        }
    });
    watcher->setFuture(future);
}

}  // namespace tarnwick
