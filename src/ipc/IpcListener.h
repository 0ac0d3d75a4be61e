#pragma once
#include "ipc/IpcFraming.h"
#include "ipc/IpcInterface.h"
#include "ipc/IpcPeerCheck.h"

#include <QJsonArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick {

// Sends the one reply of a request; calling it again does nothing.
using IpcReply = std::function<void(const QJsonValue&)>;

// The object a connection serves. invoke runs on the connection's own thread, so one connection's requests
// run one at a time while other connections run theirs at the same moment.
class IpcExportedObject {
public:
    virtual ~IpcExportedObject() = default;
    virtual void invoke(const IpcPeer& peer, const QString& selector, const QJsonArray& arguments, IpcReply reply) = 0;
};

// What a server grants its clients: connections in all and per uid (more are closed at once, unserved),
// and the time a frame may take to arrive (waiting for the next request included) or a reply to be taken.
struct IpcLimits {
    int maxConnections = 64;
    int maxConnectionsPerUid = 16;
    std::chrono::milliseconds frameTimeout{30000};
};

// One accepted client. Configure it, then resume(): the peer check runs first, and a peer that fails it is
// closed without a word; after that a "hello" frame tells the client it is being served.
class IpcServerConnection : public std::enable_shared_from_this<IpcServerConnection> {
public:
    // Takes the descriptor; create with std::make_shared. `uid` is the peer's as the kernel gave it at accept.
    explicit IpcServerConnection(int fd, uid_t uid = uid_t(-1));
    ~IpcServerConnection();
    IpcServerConnection(const IpcServerConnection&) = delete;
    IpcServerConnection& operator=(const IpcServerConnection&) = delete;

    void setPeerRequirement(IpcPeerRequirement requirement);
    void setExportedInterface(IpcInterface interface);
    void setExportedObject(std::shared_ptr<IpcExportedObject> object);
    void setFrameTimeout(std::chrono::milliseconds timeout) { frameTimeout_ = timeout; }
    // Runs once on the connection's thread when it ends for any reason, the failed peer check included.
    void setInvalidationHandler(std::function<void()> handler);

    // Starts the connection's thread; when no thread can be had the connection ends at once (closed, its
    // invalidation handler run on the calling thread).
    void resume();
    // Shuts the socket down; the connection's thread then ends it.
    void invalidate();
    bool finished() const { return finished_.load(); }
    uid_t uid() const { return uid_; }
    // Waits for the connection's thread, unless called from it.
    void join();

private:
    void run();
    void finish();
    void sendReply(qint64 id, IpcType type, const QJsonValue& value);
    IpcFraming::Deadline frameDeadline() const;

    int fd_;
    uid_t uid_;
    std::chrono::milliseconds frameTimeout_{30000};
    std::mutex mutex_;  // guards fd_ against close while invalidate() shuts it down, and writes
    std::optional<IpcPeerRequirement> requirement_;
    IpcInterface interface_;
    std::shared_ptr<IpcExportedObject> object_;
    std::function<void()> invalidationHandler_;
    std::thread thread_;
    std::atomic<bool> finished_{false};
};

// The listening socket of a server: adopted from systemd socket activation or bound by itself. Each accepted
// connection goes to the delegate, which configures and resumes it or returns false to drop it.
class IpcListener {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual bool shouldAcceptNewConnection(const std::shared_ptr<IpcServerConnection>& connection) = 0;
    };

    // The one stream socket systemd passed (LISTEN_PID must be this process), if any.
    static std::expected<std::unique_ptr<IpcListener>, QString> adoptSystemdSocket();
    // Binds `path` (replacing a stale socket file, never anything else) with the given mode.
    static std::expected<std::unique_ptr<IpcListener>, QString> bindPath(const QString& path, unsigned mode);
    // systemd's socket when there is one, otherwise bindPath.
    static std::expected<std::unique_ptr<IpcListener>, QString> listen(const QString& path, unsigned mode);

    explicit IpcListener(int listeningFd);  // takes the descriptor
    ~IpcListener();                         // stops accepting, ends every connection and waits for them
    IpcListener(const IpcListener&) = delete;
    IpcListener& operator=(const IpcListener&) = delete;

    void setDelegate(Delegate* delegate) { delegate_ = delegate; }
    void setLimits(IpcLimits limits) { limits_ = limits; }  // before resume()
    // Starts accepting on a thread of its own; a second call does nothing.
    void resume();

private:
    void acceptLoop();
    void reapFinished();

    int fd_;
    int wakeFd_;
    Delegate* delegate_ = nullptr;
    IpcLimits limits_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<IpcServerConnection>> connections_;
};

}  // namespace tarnwick
