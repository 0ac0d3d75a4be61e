#pragma once
#include "helper/HelperService.h"
#include "ipc/IpcListener.h"
#include "platform/system/SysLog.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnwick::helper {

// A delayed call that can be cancelled until it starts.
class IdleExitWork {
public:
    void cancel();
    // Waits for `delay`; true when it was not cancelled meanwhile.
    bool waitOut(std::chrono::milliseconds delay);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool cancelled_ = false;
};

// Accepts every connection for the peer check to judge, counts the open ones, and ends the process once
// none has been open for the idle delay, checked twice.
class ListenerDelegate : public IpcListener::Delegate, public std::enable_shared_from_this<ListenerDelegate> {
public:
    struct Settings {
        IpcPeerRequirement peerRequirement;
        HelperService::ContextFactory contextFactory;
        std::chrono::milliseconds idleExitSeconds{60000};
        std::function<void()> pauseBetweenChecks;  // 0.5 s by default
        std::function<void()> exitProcess;         // ends the process with status 0
        Logger log;
    };

    explicit ListenerDelegate(Settings settings);
    ~ListenerDelegate() override;

    bool shouldAcceptNewConnection(const std::shared_ptr<IpcServerConnection>& connection) override;
    void connectionDidInvalidate();
    void exitIfStillIdle();
    bool claimIdleExit();

    qint64 activeConnections() const;

private:
    Settings settings_;
    mutable std::mutex lock_;
    qint64 activeConnections_ = 0;
    std::shared_ptr<IdleExitWork> idleExitWork_;
};

}  // namespace tarnwick::helper
