#include "ipc/IpcListener.h"

#include "ipc/IpcFraming.h"
#include "ipc/IpcHandedDescriptors.h"
#include "ipc/IpcPeerCheck.h"
#include "ipc/IpcPeerPin.h"
#include "ipc/IpcSocketAddress.h"

#include <QFile>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <system_error>
#include <unistd.h>

namespace tarnwick {

// ---------------------------------------------------------------------------------------------------------
// IpcServerConnection

IpcServerConnection::IpcServerConnection(int fd, uid_t uid) : fd_(fd), uid_(uid) {}

IpcServerConnection::~IpcServerConnection()
{
    join();
    if (fd_ >= 0)
        ::close(fd_);
}

void IpcServerConnection::setPeerRequirement(IpcPeerRequirement requirement)
{
    requirement_ = std::move(requirement);
}
void IpcServerConnection::setExportedInterface(IpcInterface interface)
{
    interface_ = std::move(interface);
}
void IpcServerConnection::setExportedObject(std::shared_ptr<IpcExportedObject> object)
{
    object_ = std::move(object);
}
void IpcServerConnection::setInvalidationHandler(std::function<void()> handler)
{
    invalidationHandler_ = std::move(handler);
}

void IpcServerConnection::resume()
{
    if (thread_.joinable() || finished_)
        return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Out of threads (a task limit): this client goes unserved, the others carry on.
        finish();
    }
}

IpcFraming::Deadline IpcServerConnection::frameDeadline() const
{
    return std::chrono::steady_clock::now() + frameTimeout_;
}

void IpcServerConnection::invalidate()
{
    std::lock_guard lock(mutex_);
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
}

void IpcServerConnection::join()
{
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void IpcServerConnection::sendReply(qint64 id, IpcType type, const QJsonValue& value)
{
    qint64 items = 0;
    if (!ipcValueMatches(value, type, items)) {
        invalidate();
        return;
    }
    std::lock_guard lock(mutex_);
    if (fd_ < 0)
        return;
    // A client that does not take its reply in time is dropped, so it cannot hold this thread.
    if (!IpcFraming::write(fd_, QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("reply"), value}},
                           kIpcMaxReplyBytes, frameDeadline()))
        ::shutdown(fd_, SHUT_RDWR);
}

void IpcServerConnection::run()
{
    std::optional<IpcPeer> peer;
    if (requirement_) {
        if (auto checked = checkIpcPeer(fd_, *requirement_, *frameDeadline()))
            peer = *checked;
    } else if (receiveIpcClientPin(fd_, *frameDeadline())) {
        // Every client sends its pin first; a server that asks nothing of its peers only takes it off the line.
        peer = ipcPeerCredentials(fd_);
    }

    if (peer) {
        bool greeted;
        {
            std::lock_guard lock(mutex_);
            greeted =
                IpcFraming::write(fd_, QJsonObject{{QStringLiteral("hello"), 1}}, kIpcMaxFrameBytes, frameDeadline());
        }
        while (greeted) {
            // The next request, whole, within the frame time: a client that sends nothing or dribbles a
            // frame is closed.
            const auto message = IpcFraming::read(fd_, kIpcMaxFrameBytes, frameDeadline());
            if (!message)
                break;
            const QJsonValue idValue = message->value(QLatin1String("id"));
            const QJsonValue selectorValue = message->value(QLatin1String("method"));
            const QJsonValue argumentsValue = message->value(QLatin1String("args"));
            qint64 items = 0;
            if (message->size() != 3 || !ipcValueMatches(idValue, IpcType::Integer, items) ||
                !selectorValue.isString() || !argumentsValue.isArray())
                break;
            const IpcMethod* method = interface_.find(selectorValue.toString());
            const QJsonArray arguments = argumentsValue.toArray();
            if (!method || !object_ || size_t(arguments.size()) != method->arguments.size())
                break;
            bool typed = true;
            for (qsizetype i = 0; i < arguments.size() && typed; ++i)
                typed = ipcValueMatches(arguments.at(i), method->arguments[size_t(i)], items);
            if (!typed)
                break;

            const qint64 id = idValue.toInteger();
            const IpcType replyType = method->reply;
            auto replied = std::make_shared<std::atomic<bool>>(false);
            std::weak_ptr<IpcServerConnection> weak = weak_from_this();
            object_->invoke(*peer, method->selector, arguments,
                            [weak, replied, id, replyType](const QJsonValue& value) {
                                if (replied->exchange(true))
                                    return;
                                if (auto strong = weak.lock())
                                    strong->sendReply(id, replyType, value);
                            });
        }
    }

    finish();
}

void IpcServerConnection::finish()
{
    {
        std::lock_guard lock(mutex_);
        closeConnectionSocket(fd_);
        fd_ = -1;
    }
    if (invalidationHandler_)
        invalidationHandler_();
    object_.reset();
    finished_ = true;
}

// ---------------------------------------------------------------------------------------------------------
// IpcListener

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

}  // namespace

std::expected<std::unique_ptr<IpcListener>, QString> IpcListener::adoptSystemdSocket()
{
    // sd_listen_fds checks LISTEN_PID against our pid and clears the variables, so children see nothing.
    const int count = sd_listen_fds(1);
    if (count < 0)
        return std::unexpected(errnoText(-count));
    if (count != 1)
        return std::unexpected(QStringLiteral("expected one socket from systemd, got %1").arg(count));
    const int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0)
        return std::unexpected(QStringLiteral("systemd socket is not a listening Unix stream socket"));
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::make_unique<IpcListener>(fd);
}

std::expected<std::unique_ptr<IpcListener>, QString> IpcListener::bindPath(const QString& path, unsigned mode)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return std::unexpected(QStringLiteral("%1 exists and is not a socket").arg(path));
        ::unlink(native.constData());
    }
    // Bind under a tight umask, then open the mode up: nobody can connect before the mode is final.
    const mode_t oldMask = ::umask(0077);
    const auto fd = listenUnixSocket(path, SOMAXCONN);
    ::umask(oldMask);
    if (!fd)
        return std::unexpected(errnoText(fd.error()));
    if (::chmod(native.constData(), mode) != 0) {
        const int error = errno;
        ::close(*fd);
        return std::unexpected(errnoText(error));
    }
    return std::make_unique<IpcListener>(*fd);
}

std::expected<std::unique_ptr<IpcListener>, QString> IpcListener::listen(const QString& path, unsigned mode)
{
    if (qEnvironmentVariableIsSet("LISTEN_FDS"))
        return adoptSystemdSocket();
    return bindPath(path, mode);
}

IpcListener::IpcListener(int listeningFd) : fd_(listeningFd), wakeFd_(::eventfd(0, EFD_CLOEXEC)) {}

IpcListener::~IpcListener()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    std::vector<std::shared_ptr<IpcServerConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& connection : connections)
        connection->invalidate();
    for (auto& connection : connections)
        connection->join();
    ::close(wakeFd_);
    ::close(fd_);
}

void IpcListener::resume()
{
    if (thread_.joinable())
        return;
    startHandedDescriptorClosers();
    thread_ = std::thread([this] { acceptLoop(); });
}

void IpcListener::reapFinished()
{
    std::vector<std::shared_ptr<IpcServerConnection>> done;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->finished()) {
                done.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : done)
        connection->join();
    if (!done.empty()) {
        done.clear();
        // What the ended connections held goes back to the system, not only to the allocator.
        ::malloc_trim(0);
    }
}

void IpcListener::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Wake now and then to join the threads of ended connections.
        const int ready = ::poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        reapFinished();
        if (!(fds[0].revents & POLLIN))
            continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of descriptors: the connection stays queued; give the running ones time to end.
            if (errno == EMFILE || errno == ENFILE)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const auto peer = ipcPeerCredentials(client);
        // A refused connection is ended as a served one is: what its peer sent along may close slowly.
        if (!peer) {
            closeConnectionSocket(client);
            continue;
        }
        std::shared_ptr<IpcServerConnection> connection;
        {
            std::lock_guard lock(mutex_);
            int ofUid = 0;
            int open = 0;
            for (const auto& other : connections_) {
                if (other->finished())
                    continue;
                ++open;
                ofUid += other->uid() == peer->uid ? 1 : 0;
            }
            if (open >= limits_.maxConnections || ofUid >= limits_.maxConnectionsPerUid) {
                closeConnectionSocket(client);
                continue;
            }
            connection = std::make_shared<IpcServerConnection>(client, peer->uid);
            connection->setFrameTimeout(limits_.frameTimeout);
            connections_.push_back(connection);
        }
        if (!delegate_ || !delegate_->shouldAcceptNewConnection(connection))
            connection->invalidate();
        // A connection the delegate never resumed has no thread; end it here.
        connection->resume();
    }
}

}  // namespace tarnwick
