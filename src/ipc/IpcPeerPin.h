#pragma once
#include <QString>

#include <chrono>
#include <expected>
#include <sys/types.h>

namespace tarnwick {

// What a client sends first on every connection: one byte carrying the kernel-checked credentials of the
// process that sends it and a pidfd of that same process. A server holds the connecting process by it
// where the kernel records no pidfd with the connection (before Linux 6.5): without it the server could
// only look up the pid it was given, which by then may name another process.
class IpcClientPin {
public:
    IpcClientPin() = default;
    IpcClientPin(pid_t pid, uid_t uid, gid_t gid, int pidfd) : pid_(pid), uid_(uid), gid_(gid), pidfd_(pidfd) {}
    ~IpcClientPin();
    IpcClientPin(IpcClientPin&& other) noexcept;
    IpcClientPin& operator=(IpcClientPin&& other) noexcept;
    IpcClientPin(const IpcClientPin&) = delete;
    IpcClientPin& operator=(const IpcClientPin&) = delete;

    pid_t pid() const { return pid_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    int pidfd() const { return pidfd_; }
    // Hands the pidfd over; the pin no longer closes it.
    int releasePidfd();

private:
    pid_t pid_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int pidfd_ = -1;
};

// Sends the pin of the calling process. Only system calls, no allocation: a child may call it between
// fork and exec. Returns 0 or the errno.
int sendIpcClientPin(int fd);
// A pin as it goes on the line: one byte with these credentials and this descriptor. The kernel refuses
// credentials that are not the sender's own, which is what lets a server trust them.
int sendIpcPin(int fd, pid_t pid, uid_t uid, gid_t gid, int pidfd);

// Reads the pin the client sent, within the deadline. The error says what was wrong, for the log.
std::expected<IpcClientPin, QString> receiveIpcClientPin(int fd, std::chrono::steady_clock::time_point deadline);

// The pid a pidfd stands for now: -1 once its process has ended; none when `pidfd` is no pidfd.
std::optional<pid_t> pidOfPidfd(int pidfd);

}  // namespace tarnwick
