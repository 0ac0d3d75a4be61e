/*
 * Carries a client's proof of identity over a Unix socket: one data byte with two control
 * messages, its credentials and a pidfd. sendIpcClientPin collects them for the calling process
 * and sendIpcPin packs them into a single sendmsg. receiveIpcClientPin waits for that byte, sorts
 * out the descriptors that came with it and builds an IpcClientPin, which owns the pidfd until it
 * is moved from or released. The pin must be the first thing read from the connection, since the
 * receiver takes exactly one byte and expects the control messages with it.
 */
#include "ipc/IpcPeerPin.h"

#include "ipc/IpcHandedDescriptors.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

namespace tarnwick {

IpcClientPin::~IpcClientPin()
{
    if (pidfd_ >= 0)
        ::close(pidfd_);
}

// Leaving -1 behind keeps the moved-from pin's destructor from closing a descriptor it no longer
// owns.
IpcClientPin::IpcClientPin(IpcClientPin&& other) noexcept
    : pid_(other.pid_), uid_(other.uid_), gid_(other.gid_), pidfd_(std::exchange(other.pidfd_, -1))
{
}

IpcClientPin& IpcClientPin::operator=(IpcClientPin&& other) noexcept
{
    // Without this test a self-move would close the descriptor and keep its number, which the
    // destructor would then close again.
    if (this != &other) {
        if (pidfd_ >= 0)
            ::close(pidfd_);
        pid_ = other.pid_;
        uid_ = other.uid_;
        gid_ = other.gid_;
        pidfd_ = std::exchange(other.pidfd_, -1);
    }
    return *this;
}

int IpcClientPin::releasePidfd()
{
    return std::exchange(pidfd_, -1);
}

int sendIpcPin(int fd, pid_t pid, uid_t uid, gid_t gid, int pidfd)
{
    // On a stream socket control messages need at least one byte of real data to travel with.
    char byte = 'P';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
    // CMSG_NXTHDR may look at the length in the header it steps to, so that must be zero and not
    // stack garbage.
    std::memset(control, 0, sizeof control);
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* credentials = CMSG_FIRSTHDR(&message);
    credentials->cmsg_level = SOL_SOCKET;
    credentials->cmsg_type = SCM_CREDENTIALS;
    credentials->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred claimed{pid, uid, gid};
    std::memcpy(CMSG_DATA(credentials), &claimed, sizeof claimed);
    cmsghdr* rights = CMSG_NXTHDR(&message, credentials);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &pidfd, sizeof pidfd);
    ssize_t sent;
    do
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    // One byte sent is success. A negative result gives errno, and any other count becomes EIO, so
    // the caller sees 0 only for a complete pin.
    return sent == 1 ? 0 : sent < 0 ? errno : EIO;
}

int sendIpcClientPin(int fd)
{
    // The ids are asked of the kernel directly, with the effective uid and gid, which the kernel
    // accepts as the sender's own.
    const pid_t self = pid_t(::syscall(SYS_getpid));
    const int pidfd = int(::syscall(SYS_pidfd_open, self, 0));
    if (pidfd < 0)
        return errno;
    // A sent message holds its own reference to the process descriptor, so ours can be closed at
    // once, whether or not the send worked.
    const int error = sendIpcPin(fd, self, uid_t(::syscall(SYS_geteuid)), gid_t(::syscall(SYS_getegid)), pidfd);
    ::close(pidfd);
    return error;
}

std::expected<IpcClientPin, QString> receiveIpcClientPin(int fd, std::chrono::steady_clock::time_point deadline)
{
    // Credentials come with what is read only while the socket asks for them.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return std::unexpected(QStringLiteral("cannot ask for credentials"));
    for (;;) {
        // The time left is worked out anew on each pass, so interrupted waits don't extend the
        // deadline. The cast drops fractions: with 0.4 ms left the count is 0 and the wait ends.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::unexpected(QStringLiteral("no peer pin in time"));
        pollfd p{fd, POLLIN, 0};
        // The cap keeps a distant deadline within poll's int. With 90 s left, poll waits up to 60
        // s, returns 0, and the loop waits for the remaining 30 s.
        const int ready = ::poll(&p, 1, int(std::min<long long>(left.count(), 60000)));
        if (ready < 0 && errno != EINTR)
            return std::unexpected(QStringLiteral("no peer pin"));
        if (ready > 0)
            break;
    }
    // Obtained before recvmsg, so a refusal here leaves the message and its descriptors unread.
    const HandedRoom room(deadline);
    if (!room)
        return std::unexpected(QStringLiteral("too many handed descriptors waiting to be closed"));
    char byte = 0;
    iovec data{&byte, 1};
    // Room for every descriptor a message can carry, so that extra ones are received and closed, not left.
    alignas(cmsghdr) char control[kIpcHandedControlBytes];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps this from blocking past the deadline if the data is gone after poll.
    // MSG_CMSG_CLOEXEC marks descriptors as they arrive, leaving no moment in which another
    // thread's fork and exec could inherit them.
    const ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n != 1) {
        if (n > 0)
            closeHandedDescriptors(message);
        return std::unexpected(QStringLiteral("no peer pin"));
    }
    std::optional<ucred> credentials;
    int pidfd = -1;
    int descriptors = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred received{};
            std::memcpy(&received, CMSG_DATA(c), sizeof received);
            credentials = received;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            // cmsg_len counts the header as well as the payload. On a 64-bit system CMSG_LEN(0) is
            // 16, so a length of 24 means two descriptors.
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
                // The first descriptor is kept and further ones are closed here, but all are
                // counted, so a message with extras is still refused below.
                if (++descriptors == 1)
                    pidfd = received;
                else
                    closeHandedDescriptor(received);
            }
        }
    }
    // Nothing else is done with the descriptor, closing included, before it shows itself a pidfd: the last
    // close of another kind may wait without limit.
    if (pidfd >= 0 && !pidOfPidfd(pidfd)) {
        closeHandedDescriptor(pidfd);
        return std::unexpected(QStringLiteral("peer pin without a pidfd"));
    }
    // Built before the final checks so that its destructor closes the pidfd on refusal. Zeros
    // stand in for absent credentials, and the next test turns those away.
    IpcClientPin pin(credentials ? credentials->pid : 0, credentials ? credentials->uid : 0,
                     credentials ? credentials->gid : 0, pidfd);
    if (byte != 'P' || !credentials || descriptors != 1 || (message.msg_flags & MSG_CTRUNC))
        return std::unexpected(QStringLiteral("malformed peer pin"));
    return pin;
}

// Signal 0 delivers nothing and only runs the kernel's checks. ESRCH (process ended) and EPERM
// (not ours to signal) both still prove that the descriptor is a pidfd.
std::optional<pid_t> pidOfPidfd(int pidfd)
{
    // Only a pidfd takes a signal: another descriptor is EBADF, whatever the process's state ...
    if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno != ESRCH && errno != EPERM)
        return std::nullopt;
    // ... and its fdinfo names the pid, -1 once the process has ended.
    QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(pidfd));
    if (!info.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : info.read(4096).split('\n')) {
        if (!line.startsWith("Pid:"))
            continue;
        bool ok = false;
        // A line "Pid:", a tab and "1234" yields 1234 once the four leading characters and the
        // white space are gone.
        const int pid = line.mid(4).trimmed().toInt(&ok);
        return ok ? std::optional<pid_t>(pid) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tarnwick
