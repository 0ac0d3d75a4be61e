#include "platform/ChildProcess.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::ChildProcess {
namespace {

using Clock = std::chrono::steady_clock;

// Time a descendant may keep the output open after the child itself is gone.
constexpr std::chrono::milliseconds lingerAfterExit {1000};
// How often the child is checked for while its output is quiet.
constexpr int pollSliceMs = 20;

std::vector<std::string> encoded(const QStringList& items)
{
    std::vector<std::string> out;
    out.reserve(std::size_t(items.size()));
    for (const QString& item : items)
        out.push_back(QFile::encodeName(item).toStdString());
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& items)
{
    std::vector<char*> out;
    for (std::string& item : items)
        out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

void recordStatus(Run& run, int status)
{
    if (WIFEXITED(status))
        run.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        run.signal = WTERMSIG(status);
}

}  // namespace

std::expected<Run, int> run(const QString& program, const QStringList& arguments, const Options& options)
{
    if (!program.startsWith(u'/'))
        return std::unexpected(EINVAL);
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
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argStrings = encoded(QStringList{program} + arguments);
    std::vector<std::string> envStrings = encoded(options.environment);
    std::vector<char*> argv = pointers(argStrings);
    std::vector<char*> envp = pointers(envStrings);

    pid_t pid = -1;
    const int spawnError = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (spawnError != 0) {
        ::close(pipeFds[0]);
        return std::unexpected(spawnError);
    }

    Run result;
    const auto deadline = Clock::now() + options.timeout;
    std::optional<Clock::time_point> exitedAt;
    bool reaped = false;
    bool open = true;
    char buffer[65536];
    while (open) {
        const auto now = Clock::now();
        if (!reaped && now >= deadline) {
            ::kill(-pid, SIGKILL);
            result.timedOut = true;
        }
        if (!reaped) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, result.timedOut ? 0 : WNOHANG);
            if (done == pid || (done < 0 && errno != EINTR)) {
                if (done == pid)
                    recordStatus(result, status);
                reaped = true;
                exitedAt = Clock::now();
            }
        }
        if (exitedAt && Clock::now() - *exitedAt >= lingerAfterExit)
            break;
        pollfd pfd {pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&pfd, 1, pollSliceMs);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            break;
        }
        if (n == 0) {
            open = false;
            break;
        }
        const qsizetype room = options.maxOutputBytes - result.output.size();
        if (room > 0)
            result.output.append(buffer, std::min<qsizetype>(room, n));
        if (n > room)
            result.outputTruncated = true;
    }
    ::close(pipeFds[0]);
    if (!reaped) {
        // Output ended but the child lives on: it has until the time-out, then its group is stopped.
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            ::usleep(pollSliceMs * 1000);
        if (done == 0) {
            ::kill(-pid, SIGKILL);
            result.timedOut = true;
            done = ::waitpid(pid, &status, 0);
        }
        if (done == pid)
            recordStatus(result, status);
    }
    return result;
}

}  // namespace tarnwick::ChildProcess
