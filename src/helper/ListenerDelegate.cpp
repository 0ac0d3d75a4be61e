#include "helper/ListenerDelegate.h"

#include "helper/allowlist/HelperProtocol.h"
#include "platform/system/Workers.h"

#include <thread>

namespace tarnwick::helper {

void IdleExitWork::cancel()
{
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

bool IdleExitWork::waitOut(std::chrono::milliseconds delay)
{
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, delay, [this] { return cancelled_; });
}

ListenerDelegate::ListenerDelegate(Settings settings) : settings_(std::move(settings))
{
    if (!settings_.pauseBetweenChecks)
        settings_.pauseBetweenChecks = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
}

// A pending idle wait ends with the listener: the process must not wait it out when it ends otherwise.
ListenerDelegate::~ListenerDelegate()
{
    std::lock_guard guard(lock_);
    if (idleExitWork_)
        idleExitWork_->cancel();
}

qint64 ListenerDelegate::activeConnections() const
{
    std::lock_guard guard(lock_);
    return activeConnections_;
}

bool ListenerDelegate::shouldAcceptNewConnection(const std::shared_ptr<IpcServerConnection>& connection)
{
    connection->setPeerRequirement(settings_.peerRequirement);
    connection->setExportedInterface(HelperProtocol::interface());
    connection->setExportedObject(std::make_shared<HelperService>(settings_.contextFactory));
    {
        std::lock_guard guard(lock_);
        ++activeConnections_;
        if (idleExitWork_)
            idleExitWork_->cancel();
        idleExitWork_.reset();
    }
    std::weak_ptr<ListenerDelegate> weak = weak_from_this();
    connection->setInvalidationHandler([weak] {
        if (auto self = weak.lock())
            self->connectionDidInvalidate();
    });
    connection->resume();
    return true;
}

void ListenerDelegate::connectionDidInvalidate()
{
    {
        std::lock_guard guard(lock_);
        const qint64 before = activeConnections_--;
        if (before != 1)
            return;
    }
    auto work = std::make_shared<IdleExitWork>();
    {
        std::lock_guard guard(lock_);
        if (idleExitWork_)
            idleExitWork_->cancel();
        idleExitWork_ = work;
    }
    std::weak_ptr<ListenerDelegate> weak = weak_from_this();
    const auto delay = settings_.idleExitSeconds;
    // A thread at once: the wait must count from now, not from when a busy pool gets to it.
    Workers::runNow([weak, work, delay] {
        if (!work->waitOut(delay))
            return;
        if (auto self = weak.lock())
            self->exitIfStillIdle();
    });
}

bool ListenerDelegate::claimIdleExit()
{
    std::lock_guard guard(lock_);
    if (activeConnections_ != 0)
        return false;
    idleExitWork_.reset();
    return true;
}

void ListenerDelegate::exitIfStillIdle()
{
    if (!claimIdleExit())
        return;
    settings_.pauseBetweenChecks();
    // The second check keeps the lock until the process is gone, so no connection is counted in between.
    std::unique_lock guard(lock_);
    if (activeConnections_ != 0)
        return;
    idleExitWork_.reset();
    const double seconds = std::chrono::duration<double>(settings_.idleExitSeconds).count();
    settings_.log.notice("空闲 %{public}fs，助手退出；下次调用由 launchd 拉起新二进制", {seconds});
    if (settings_.exitProcess)
        settings_.exitProcess();
}

}  // namespace tarnwick::helper
