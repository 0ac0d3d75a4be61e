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

// The pid a pidfd stands for, from its fdinfo: -1 once the process is gone.
std::optional<pid_t> pidOfPidfd(int pidfd)
{
    QFile info(QStringLiteral("/proc/self/fdinfo/%1").arg(pidfd));
    if (!info.open(QIODevice::ReadOnly))
        return std::nullopt;
    for (const QByteArray& line : info.read(4096).split('\n')) {
        if (!line.startsWith("Pid:"))
            continue;
        bool ok = false;
        const int pid = line.mid(4).trimmed().toInt(&ok);
        return ok ? std::optional<pid_t>(pid) : std::nullopt;
    }
    return std::nullopt;
}

bool hasExited(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 0);
    return ready != 0;  // readable once the process has exited; an error counts as gone too
}

}  // namespace

std::shared_ptr<IpcPeerProcess> IpcPeerProcess::attach(int socketFd, pid_t pid, unsigned long long startTime,
                                                       const QString& procRoot, PinMode mode)
{
    int pidfd = -1;
    Pin pin = Pin::PidOpened;
    if (mode == PinMode::Best) {
        socklen_t len = sizeof pidfd;
        if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && len == sizeof pidfd && pidfd >= 0) {
            ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
            pin = Pin::PeerPidfd;
            // The kernel's record is the connecting process itself; its pid must be the credentials' pid.
            if (pidOfPidfd(pidfd) != pid) {
                ::close(pidfd);
                return nullptr;
            }
        } else {
            pidfd = -1;  // older kernels do not know the option
        }
    }
    if (pidfd < 0)
        pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return nullptr;
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    const int socketCopy = ::fcntl(socketFd, F_DUPFD_CLOEXEC, 0);
    if (socketCopy < 0) {
        ::close(pidfd);
        return nullptr;
    }
    std::shared_ptr<IpcPeerProcess> process(new IpcPeerProcess(socketCopy, pidfd, pin, pid, startTime, procRoot));
    // A pidfd opened by pid may already name a newer process of that pid: the start time tells.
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
