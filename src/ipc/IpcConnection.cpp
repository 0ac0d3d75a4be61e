#include "ipc/IpcConnection.h"

#include "ipc/IpcFraming.h"
#include "ipc/IpcPeerCheck.h"
#include "ipc/IpcPeerPin.h"
#include "ipc/IpcSocketAddress.h"

#include <QFile>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tarnwick {

std::shared_ptr<IpcConnection> IpcConnection::create(Options options)
{
    return std::shared_ptr<IpcConnection>(new IpcConnection(std::move(options)));
}

IpcConnection::IpcConnection(Options options) : options_(std::move(options)) {}

IpcConnection::~IpcConnection()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void IpcConnection::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

void IpcConnection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

std::optional<pid_t> IpcConnection::serverPid() const
{
    std::lock_guard lock(mutex_);
    return serverPid_;
}

void IpcConnection::resume()
{
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Idle)
            return;
    }
    if (!options_.runReader) {
        fail(State::Invalid, QStringLiteral("no thread for the connection"));
        return;
    }
    const auto connected = connectUnixSocket(options_.socketPath);
    if (!connected) {
        fail(State::Invalid, QString::fromLocal8Bit(std::strerror(connected.error())));
        return;
    }
    const int fd = *connected;
    if (options_.requirePrivilegedServer) {
        if (auto checked = checkIpcServer(fd, options_.socketPath); !checked) {
            ::close(fd);
            fail(State::Invalid, checked.error(), true);
            return;
        }
    }
    // The server holds this process by its pin, not by its pid.
    if (const int error = sendIpcClientPin(fd); error != 0) {
        ::close(fd);
        fail(State::Invalid, QString::fromLocal8Bit(std::strerror(error)));
        return;
    }
    bool opened = false;
    {
        std::lock_guard lock(mutex_);
        if (invalidatedLocally_) {
            ::close(fd);
        } else {
            fd_ = fd;
            state_ = State::Open;
            readerRunning_ = true;
            opened = true;
            if (auto peer = ipcPeerCredentials(fd))
                serverPid_ = peer->pid;
        }
    }
    if (!opened) {
        fail(State::Invalid, QStringLiteral("connection invalidated"));
        return;
    }
    // The reader holds the connection until it has settled every call.
    options_.runReader([held = shared_from_this()] { held->readLoop(); });
}

void IpcConnection::call(const QString& selector, const QJsonArray& arguments,
                         std::function<void(const QJsonValue&)> reply, std::function<void(const IpcError&)> error)
{
    const IpcMethod* method = options_.remoteInterface.find(selector);
    qint64 items = 0;
    bool typed = method && size_t(arguments.size()) == method->arguments.size();
    for (qsizetype i = 0; typed && i < arguments.size(); ++i)
        typed = ipcValueMatches(arguments.at(i), method->arguments[size_t(i)], items);
    if (!typed) {
        error(IpcError{kIpcConnectionInvalid, QStringLiteral("call does not match the interface")});
        return;
    }

    // Holding the write lock keeps the reader from closing the descriptor under this write.
    std::unique_lock writeLock(writeMutex_);
    qint64 id = 0;
    int fd = -1;
    bool untrusted = false;
    QString failure;
    {
        std::lock_guard lock(mutex_);
        untrusted = untrustedServer_;
        failure = failure_;
        if (state_ == State::Open) {
            id = nextId_++;
            pending_.emplace(id, Pending{method->reply, std::move(reply), std::move(error)});
            fd = fd_;
        }
    }
    if (fd < 0) {
        writeLock.unlock();
        error(IpcError{kIpcConnectionInvalid, failure.isEmpty() ? QStringLiteral("connection invalid") : failure,
                       untrusted});
        return;
    }
    const QJsonObject message{
        {QStringLiteral("id"), id}, {QStringLiteral("method"), selector}, {QStringLiteral("args"), arguments}};
    const bool written = IpcFraming::write(fd, message);
    // The reader owns the descriptor until it closes it; shutting it down makes the reader settle every
    // pending call, this one included.
    if (!written) {
        std::lock_guard lock(mutex_);
        if (fd_ >= 0)
            ::shutdown(fd_, SHUT_RDWR);
    }
}

void IpcConnection::invalidate()
{
    bool notifyNow = false;
    {
        std::lock_guard lock(mutex_);
        if (invalidatedLocally_)
            return;
        invalidatedLocally_ = true;
        if (fd_ >= 0 && readerRunning_)
            ::shutdown(fd_, SHUT_RDWR);
        else if (state_ == State::Idle)
            notifyNow = true;
    }
    if (notifyNow)
        fail(State::Invalid, QStringLiteral("connection invalidated"));
}

void IpcConnection::fail(State state, const QString& description, bool untrustedServer)
{
    std::map<qint64, Pending> pending;
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        untrustedServer_ = untrustedServer_ || untrustedServer;
        if (failure_.isEmpty())
            failure_ = description;
        const bool first = state_ != State::Interrupted && state_ != State::Invalid;
        state_ = state;
        pending.swap(pending_);
        if (first)
            handler = state == State::Interrupted ? interruptionHandler_ : invalidationHandler_;
    }
    // The connection's own handler first, so a caller that sees a call fail also sees the state it left.
    if (handler)
        handler();
    const int code = state == State::Interrupted ? kIpcConnectionInterrupted : kIpcConnectionInvalid;
    for (auto& [id, call] : pending)
        call.error(IpcError{code, description, untrustedServer});
}

void IpcConnection::readLoop()
{
    const int fd = fd_;
    QString why = QStringLiteral("connection closed");
    bool violated = false;
    for (;;) {
        // Replies may be larger than requests: each item comes back with its text.
        const auto message = IpcFraming::read(fd, kIpcMaxReplyBytes);
        if (!message) {
            if (message.error() != IpcFraming::FrameError::Closed && message.error() != IpcFraming::FrameError::Io)
                violated = true;
            break;
        }
        if (message->contains(QLatin1String("hello"))) {
            std::lock_guard lock(mutex_);
            greeted_ = true;
            continue;
        }
        qint64 items = 0;
        const QJsonValue idValue = message->value(QLatin1String("id"));
        if (message->size() != 2 || !ipcValueMatches(idValue, IpcType::Integer, items) ||
            !message->contains(QLatin1String("reply"))) {
            violated = true;
            break;
        }
        std::optional<Pending> call;
        {
            std::lock_guard lock(mutex_);
            auto it = pending_.find(idValue.toInteger());
            if (it != pending_.end() && greeted_) {
                call = std::move(it->second);
                pending_.erase(it);
            }
        }
        const QJsonValue value = message->value(QLatin1String("reply"));
        if (!call || !ipcValueMatches(value, call->replyType, items)) {
            if (call) {
                std::lock_guard lock(mutex_);
                pending_.emplace(idValue.toInteger(), std::move(*call));
            }
            violated = true;
            break;
        }
        call->reply(value);
    }

    State state;
    {
        std::lock_guard writeLock(writeMutex_);
        std::lock_guard lock(mutex_);
        ::close(fd_);
        fd_ = -1;
        readerRunning_ = false;
        // A server that hung up after greeting us went away mid-session; one that never greeted refused us.
        state = greeted_ && !invalidatedLocally_ && !violated ? State::Interrupted : State::Invalid;
        if (violated)
            why = QStringLiteral("protocol violation");
        else if (invalidatedLocally_)
            why = QStringLiteral("connection invalidated");
        else if (!greeted_)
            why = QStringLiteral("connection refused by server");
    }
    fail(state, why);
}

}  // namespace tarnwick
