#include "ipc/IpcPeerProcess.h"

#include "ipc/IpcPeerCheck.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tarnwick {
namespace {

bool hasExited(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    return ready != 0;  // readable once the process has exited; an error counts as gone too
}

}  // namespace

std::expected<int, int> peerPidfd(int socketFd)
{
    int pidfd = -1;
    socklen_t len = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) != 0)
        return std::unexpected(errno);  // ENOPROTOOPT: a kernel before 6.5, which does not know the option
    if (len != sizeof pidfd || pidfd < 0)
        return std::unexpected(EINVAL);
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return pidfd;
}

std::shared_ptr<IpcPeerProcess> IpcPeerProcess::attach(int socketFd, pid_t pid, unsigned long long startTime,
                                                       IpcClientPin pin, const QString& procRoot, PinMode mode)
{
    // The client's pin must be the connecting process itself, alive: the kernel vouched for the pid it
    // sent, and a pidfd of a process that has ended, or of any other, shows another pid.
    if (pin.pidfd() < 0 || pin.pid() != pid || pidOfPidfd(pin.pidfd()) != pid)
        return nullptr;
    int pidfd = -1;
    Pin held = Pin::ClientPidfd;
    if (mode == PinMode::Best) {
        const auto peer = peerPidfd(socketFd);
        if (!peer && peer.error() != ENOPROTOOPT)
            return nullptr;  // the kernel has the option and gave no pidfd: the peer is gone, or worse
        if (peer) {
            pidfd = *peer;
            held = Pin::PeerPidfd;
            // The kernel's record is the process that connected; it must be the one that sent the pin.
            if (pidOfPidfd(pidfd) != pid) {
                ::close(pidfd);
                return nullptr;
            }
        }
    }
    if (pidfd < 0)
        pidfd = pin.releasePidfd();
    const int socketCopy = ::fcntl(socketFd, F_DUPFD_CLOEXEC, 0);
    if (socketCopy < 0) {
        ::close(pidfd);
        return nullptr;
    }
    std::shared_ptr<IpcPeerProcess> process(new IpcPeerProcess(socketCopy, pidfd, held, pid, startTime, procRoot));
    // The start time was read by pid before the process was held; while it is held alive, its pid is its own.
    if (!process->unchanged())
        return nullptr;
    return process;
}

IpcPeerProcess::IpcPeerProcess(int socketFd, int pidfd, Pin pin, pid_t pid, unsigned long long startTime,
                               QString procRoot)
    : socketFd_(socketFd), pidfd_(pidfd), pin_(pin), pid_(pid), startTime_(startTime), procRoot_(std::move(procRoot))
{
}

IpcPeerProcess::~IpcPeerProcess()
{
    ::close(pidfd_);
    ::close(socketFd_);
}

bool IpcPeerProcess::clientConnected() const
{
    pollfd p{socketFd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0)
        return false;
    return !(p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

bool IpcPeerProcess::unchanged() const
{
    // While the pidfd shows the process alive, its pid cannot have been given to another one, so /proc
    // read now is that process.
    if (hasExited(pidfd_))
        return false;
    const auto start = processStartTime(pid_, procRoot_);
    return start && *start == startTime_ && !hasExited(pidfd_);
}

}  // namespace tarnwick
