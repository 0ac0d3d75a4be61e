#include "helper/ToolRunner.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <system_error>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwick::helper {
namespace {

// A descriptor that becomes readable when the process exits; -1 where the kernel has none.
class UniquePidFd {
public:
    explicit UniquePidFd(pid_t pid) : fd_(int(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~UniquePidFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UniquePidFd(const UniquePidFd&) = delete;
    UniquePidFd& operator=(const UniquePidFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::expected<ToolRun, int> runTool(const QString& path, const QStringList& arguments, ToolStderr stderrMode,
                                    std::chrono::milliseconds timeout)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::unexpected(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    if (stderrMode == ToolStderr::IntoOutput)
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

    const QByteArray program = QFile::encodeName(path);
    std::vector<QByteArray> storage{program};
    for (const QString& argument : arguments)
        storage.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char env0[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char env1[] = "LC_ALL=C";
    char* envp[] = {env0, env1, nullptr};

    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.constData(), &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return std::unexpected(spawned);
    }

    // The child stays unreaped until the watchdog is settled, so its pid cannot be reused under the kill.
    std::mutex mutex;
    std::condition_variable settled;
    bool exited = false;
    bool stopped = false;
    std::thread watchdog;
    try {
        watchdog = std::thread([&] {
            std::unique_lock lock(mutex);
            if (!settled.wait_for(lock, timeout, [&] { return exited; })) {
                ::kill(-pid, SIGTERM);
                stopped = true;
            }
        });
    } catch (const std::system_error&) {
        // No thread to bound its run: the tool does not run at all.
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(pipeFds[0]);
        return std::unexpected(EAGAIN);
    }

    ToolRun run;
    char buffer[8192];
    // The tool's end is its exit, not the end of its output: something it started may hold the pipe open.
    // Once it has exited, what is still written is read for kToolOutputGrace more, then the pipe is closed.
    UniquePidFd exitFd(pid);
    std::optional<std::chrono::steady_clock::time_point> graceEnd;
    for (;;) {
        pollfd fds[2] = {{pipeFds[0], POLLIN, 0}, {exitFd.get(), POLLIN, 0}};
        const bool watchExit = exitFd.get() >= 0 && !graceEnd;
        int wait = -1;
        if (graceEnd) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*graceEnd - std::chrono::steady_clock::now());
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
            graceEnd = std::chrono::steady_clock::now() + kToolOutputGrace;
            // It ended in time: the watchdog has nothing left to stop.
            {
                std::lock_guard lock(mutex);
                exited = true;
            }
            settled.notify_all();
        }
        if (!fds[0].revents)
            continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n > 0) {
            run.output.append(buffer, std::min<qsizetype>(n, kMaxToolOutputBytes - run.output.size()));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(pipeFds[0]);
    // Whatever the tool left running in its group is ended with it; the tool itself is not yet reaped, so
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
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    // A run the watchdog had to stop never counts as a success, even when something the tool left behind
    // held the pipe after the tool itself had ended well.
    if (stopped && run.status == 0)
        run.status = SIGTERM;
    return run;
}

}  // namespace tarnwick::helper
