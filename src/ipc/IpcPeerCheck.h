#pragma once
#include "ipc/IpcPeerProcess.h"

#include <QString>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <sys/types.h>

namespace tarnwick {

// Credentials of the process at the other end of a Unix stream socket, as the kernel recorded them.
struct IpcPeer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // Set for a peer that passed checkIpcPeer: its start time (clock ticks since boot) and the process held
    // for the connection's life.
    unsigned long long startTime = 0;
    std::shared_ptr<const IpcPeerProcess> process;
};

// What a server requires of a client before serving it: the executable it runs and that it is not root.
struct IpcPeerRequirement {
    QString executablePath;
    bool allowRoot = false;
    IpcPeerProcess::PinMode pinMode = IpcPeerProcess::PinMode::Best;
};

// The pid, uid and gid of the socket's peer as the kernel gives them; none when it gives no process.
std::optional<IpcPeer> ipcPeerCredentials(int fd);

// Accepts the peer when its uid is not 0 (unless allowed), /proc/<pid>/exe is the required executable
// (same path and same file), that file is a root-owned regular file that neither group nor others may write,
// and the process start time is the same before and after. A connection that fails these is refused at
// once. Then the client's pin is read (by `pinDeadline`) and must be that very process, alive, with the same
// start time: the process is held by it for the connection (IpcPeerProcess), so a pid given to another
// process meanwhile cannot pass. The error says which test failed, for the log.
std::expected<IpcPeer, QString> checkIpcPeer(int fd, const IpcPeerRequirement& requirement,
                                             std::chrono::steady_clock::time_point pinDeadline,
                                             const QString& procRoot = QStringLiteral("/proc"));

// The client's half: the server runs as root and the socket file is a socket owned by root.
std::expected<void, QString> checkIpcServer(int fd, const QString& socketPath);

// Start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<unsigned long long> processStartTime(pid_t pid, const QString& procRoot = QStringLiteral("/proc"));

}  // namespace tarnwick
