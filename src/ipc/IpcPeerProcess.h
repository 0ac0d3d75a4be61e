#pragma once
#include "ipc/IpcPeerPin.h"

#include <QString>

#include <expected>
#include <memory>
#include <sys/types.h>

namespace tarnwick {

// The kernel's pidfd of the process that made the connection `socketFd` (SO_PEERPIDFD), or the errno:
// ENOPROTOOPT only where the kernel does not know the option.
std::expected<int, int> peerPidfd(int socketFd);

// The process at the other end of a served connection, held for as long as the connection is served: a
// pidfd, so its pid cannot come to name another process unnoticed, and the socket, to tell whether the
// client is still there. Copies of an IpcPeer share one; it keeps the socket open, so it must not outlive
// the connection's requests.
class IpcPeerProcess {
public:
    // How the process is held: by the kernel's own record of the peer (SO_PEERPIDFD), or, where the kernel
    // keeps none, by the pidfd the client sent of itself with its credentials.
    enum class Pin { PeerPidfd, ClientPidfd };
    enum class PinMode { Best, ClientPidfdOnly };

    // Fails (null) when the process that connected is gone, the client's pin is not that process, or its
    // start time is not the one seen before.
    static std::shared_ptr<IpcPeerProcess> attach(int socketFd, pid_t pid, unsigned long long startTime,
                                                  IpcClientPin pin, const QString& procRoot = QStringLiteral("/proc"),
                                                  PinMode mode = PinMode::Best);
    ~IpcPeerProcess();
    IpcPeerProcess(const IpcPeerProcess&) = delete;
    IpcPeerProcess& operator=(const IpcPeerProcess&) = delete;

    Pin pin() const { return pin_; }
    // The client has neither closed nor shut down its end of the connection.
    bool clientConnected() const;
    // The process that connected still runs and its pid still shows the start time seen at connect.
    bool unchanged() const;

private:
    IpcPeerProcess(int socketFd, int pidfd, Pin pin, pid_t pid, unsigned long long startTime, QString procRoot);

    int socketFd_;
    int pidfd_;
    Pin pin_;
    pid_t pid_;
    unsigned long long startTime_;
    QString procRoot_;
};

}  // namespace tarnwick
