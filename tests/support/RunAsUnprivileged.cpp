#include "support/RunAsUnprivileged.h"
#include "platform/Workers.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::test {

bool isRoot()
{
    return ::geteuid() == 0;
}

UnprivilegedResult runAsUnprivileged(const std::function<std::string()>& fn, unsigned uid, unsigned gid)
{
    UnprivilegedResult result;
    int fds[2];
    if (::pipe(fds) != 0)
        return result;
    // Every pool quiet first: a thread inside the allocator as the process forks leaves its lock held in the child.
    Workers::waitForDone();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            _exit(97);
        if (::geteuid() == 0)
            _exit(98);  // still root: the case would prove nothing
        const std::string out = "R" + fn();
        size_t written = 0;
        while (written < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + written, out.size() - written);
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
        ::close(fds[1]);
        _exit(0);
    }
    ::close(fds[1]);
    std::string collected;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        collected.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (!collected.empty() && collected[0] == 'R') {
        result.ran = true;
        result.output = collected.substr(1);
    }
    return result;
}

}  // namespace tarnwick::test
