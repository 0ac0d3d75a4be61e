#pragma once
#include "ipc/IpcInterface.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

namespace tarnwick {

// Transport failures carry the codes of the platform errors the client code tests for.
inline constexpr int kIpcConnectionInterrupted = 4097;  // the server went away while serving us
inline constexpr int kIpcConnectionInvalid = 4099;      // never served: refused, unreachable, or invalidated

// Why a call got no reply.
struct IpcError {
    int code = kIpcConnectionInvalid;
    QString description;
    // The socket answered but its server is not root (or the socket file is not root's): someone else's
    // listener, not a helper that went away, so trying again will not help.
    bool untrustedServer = false;
};

// The client end of a connection to an IpcListener. Callbacks run on the connection's reader thread, or on
// the calling thread when the connection is already unusable. Each call gets exactly one callback: its
// reply or its error. A connection serves one session: once interrupted or invalidated, later calls fail
// with kIpcConnectionInvalid, so open a new one for a retry.
class IpcConnection : public std::enable_shared_from_this<IpcConnection> {
public:
    struct Options {
        QString socketPath;
        IpcInterface remoteInterface;
        bool requirePrivilegedServer = true;  // the server must run as root and own the socket file
        // Runs the reader, which blocks on the socket until the connection ends, on a thread of its own at
        // once, one the owner waits for (a worker pool's). Without it the connection is invalid.
        std::function<void(std::function<void()>)> runReader = {};
    };

    static std::shared_ptr<IpcConnection> create(Options options);
    ~IpcConnection();
    IpcConnection(const IpcConnection&) = delete;
    IpcConnection& operator=(const IpcConnection&) = delete;

    // At most one of the two runs, once: interruption when the server drops a connection it served,
    // invalidation when it ends any other way.
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    // Connects and checks the server; a failure makes the connection invalid.
    void resume();
    // Sends one request; one that does not fit the remote interface fails at once, unsent.
    void call(const QString& selector, const QJsonArray& arguments, std::function<void(const QJsonValue&)> reply,
              std::function<void(const IpcError&)> error);
    // Ends the connection; calls still waiting get kIpcConnectionInvalid.
    void invalidate();

    // The server's pid as the kernel gave it once connected; none before.
    std::optional<pid_t> serverPid() const;

private:
    explicit IpcConnection(Options options);
    struct Pending {
        IpcType replyType;
        std::function<void(const QJsonValue&)> reply;
        std::function<void(const IpcError&)> error;
    };
    enum class State { Idle, Open, Interrupted, Invalid };

    void readLoop();
    void fail(State state, const QString& description, bool untrustedServer = false);

    Options options_;
    mutable std::mutex mutex_;
    std::mutex writeMutex_;
    int fd_ = -1;
    State state_ = State::Idle;
    bool greeted_ = false;
    bool invalidatedLocally_ = false;
    bool untrustedServer_ = false;
    QString failure_;  // why the connection became unusable, for calls made afterwards
    bool readerRunning_ = false;
    qint64 nextId_ = 1;
    std::optional<pid_t> serverPid_;
    std::map<qint64, Pending> pending_;
    std::function<void()> interruptionHandler_;
    std::function<void()> invalidationHandler_;
};

}  // namespace tarnwick
