#include "platform/system/ChildProcess.h"

#include "platform/fs/NativePath.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace tarnwick::ChildProcess {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process exits; -1 where the kernel has none.
class PidFd {
public:
    explicit PidFd(pid_t pid) : fd_(int(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~PidFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    PidFd(const PidFd&) = delete;
    PidFd& operator=(const PidFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<std::vector<QByteArray>> encoded(const QStringList& items)
{
    std::vector<QByteArray> out;
    out.reserve(std::size_t(items.size()));
    for (const QString& item : items) {
        auto native = nativePath(item);  // a NUL would cut the argument short
        if (!native)
            return std::nullopt;
        out.push_back(std::move(*native));
    }
    return out;
}

std::vector<char*> pointers(std::vector<QByteArray>& items)
{
    std::vector<char*> out;
    for (QByteArray& item : items)
        out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::expected<Run, int> run(const QString& program, const QStringList& arguments, const Options& options)
{
    if (!program.startsWith(u'/'))
        return std::unexpected(EINVAL);
    auto argStrings = encoded(QStringList{program} + arguments);
    auto envStrings = encoded(options.environment);
    if (!argStrings || !envStrings)
        return std::unexpected(EINVAL);
    std::vector<char*> argv = pointers(*argStrings);
    std::vector<char*> envp = pointers(*envStrings);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::unexpected(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (options.stderrMode == Stderr::IntoOutput)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return std::unexpected(spawned);
    }

    // The child stays unreaped until the watchdog is settled, so its pid and group id cannot be reused
    // under the signal.
    std::mutex mutex;
    std::condition_variable settled;
    bool exited = false;
    bool stopped = false;
    std::thread watchdog;
    try {
        watchdog = std::thread([&] {
            std::unique_lock lock(mutex);
            if (!settled.wait_for(lock, options.timeout, [&] { return exited; })) {
                ::kill(-pid, options.timeoutSignal);
                stopped = true;
            }
        });
    } catch (const std::system_error&) {
        // No thread to bound its run: the child does not run at all.
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(pipeFds[0]);
        return std::unexpected(EAGAIN);
    }

    Run result;
    char buffer[65536];
    // The child's end is its exit, not the end of its output: something it started may hold the pipe
    // open. Once it has exited, what is still written is read for the grace time, then the pipe closes.
    PidFd exitFd(pid);
    std::optional<Clock::time_point> graceEnd;
    for (;;) {
        pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {exitFd.get(), POLLIN, 0}};
        const bool watchExit = exitFd.get() >= 0 && !graceEnd;
        int wait = -1;
        if (graceEnd) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*graceEnd - Clock::now());
            if (left.count() <= 0)
                break;
            wait = int(left.count());
        }
        const int ready = ::poll(fds, watchExit ? 2 : 1, wait);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        if (watchExit && fds[1].revents) {
            graceEnd = Clock::now() + options.outputGrace;
            {
                std::lock_guard lock(mutex);
                exited = true;  // it ended in time: the watchdog has nothing left to stop
            }
            settled.notify_all();
        }
        if (!fds[0].revents)
            continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            const qsizetype room = options.maxOutputBytes - result.output.size();
            if (room > 0)
                result.output.append(buffer, std::min<qsizetype>(room, n));
            if (n > room)
                result.outputTruncated = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(pipeFds[0]);
    // Whatever the child left running in its group ends with it; the child itself is not yet reaped, so
    // its group id cannot name anyone else.
    if (graceEnd)
        ::kill(-pid, SIGTERM);

    siginfo_t info{};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(mutex);
        exited = true;
    }
    settled.notify_all();
    watchdog.join();

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.timedOut = stopped;
    return result;
}

}  // namespace tarnwick::ChildProcess
