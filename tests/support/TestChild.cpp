#include "support/TestChild.h"

#include "support/TestProcess.h"

#include <QCoreApplication>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tarnwick::test {
namespace {

constexpr char kRoleVariable[] = "TARNWICK_TEST_CHILD";
constexpr char kUserVariable[] = "TARNWICK_TEST_CHILD_USER";
// The child's end of the report pipe: high, clear of the descriptors 3 and up that sockets are handed on.
constexpr int kReportFd = 100;

std::map<std::string, ChildMain>& roles()
{
    static std::map<std::string, ChildMain> all;
    return all;
}

bool writeAll(int fd, const std::string& data)
{
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += size_t(n);
    }
    return true;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Groups first, then the group, then the user: once the uid is gone the others can no longer change. A
// program not run by root is unprivileged already.
int dropTo(const char* user)
{
    unsigned uid = 0, gid = 0;
    if (std::sscanf(user, "%u:%u", &uid, &gid) != 2)
        return 97;
    if (::geteuid() != 0)
        return 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
        return 97;
    if (::geteuid() == 0 || ::setuid(0) == 0)
        return 98;  // still able to be root: a "cannot read" case would prove nothing
    return 0;
}

}  // namespace

ChildRole::ChildRole(const char* name, ChildMain main)
{
    if (!roles().emplace(name, main).second) {
        std::fprintf(stderr, "two child roles named %s\n", name);
        std::abort();
    }
}

std::unique_ptr<TestChild> TestChild::start(const char* role, const QStringList& args, std::optional<ChildUser> user)
{
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return nullptr;
    self[length] = '\0';
    std::vector<std::string> argv{self};
    for (const QString& a : args)
        argv.push_back(QFile::encodeName(a).toStdString());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kRoleVariable, sizeof kRoleVariable - 1) != 0)
            env.emplace_back(*e);
    env.push_back(std::string(kRoleVariable) + '=' + role);
    if (user)
        env.push_back(std::string(kUserVariable) + '=' + std::to_string(user->uid) + ':' + std::to_string(user->gid));
    std::vector<char*> argvPointers = pointersTo(argv), envPointers = pointersTo(env);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return nullptr;
    if (fds[1] == kReportFd) {
        // dup2 onto itself would leave close-on-exec set.
        const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, kReportFd + 1);
        ::close(fds[1]);
        fds[1] = moved;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
    pid_t pid = -1;
    const int failed =
        fds[1] < 0 ? EBADF : ::posix_spawn(&pid, self, &actions, nullptr, argvPointers.data(), envPointers.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0)
        ::close(fds[1]);
    if (failed != 0) {
        ::close(fds[0]);
        return nullptr;
    }
    return std::unique_ptr<TestChild>(new TestChild(pid, fds[0]));
}

TestChild::~TestChild()
{
    if (report_ >= 0)
        ::close(report_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool TestChild::readSome(int timeoutMs)
{
    if (report_ < 0)
        return false;
    pollfd p{report_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR)
        return true;
    if (ready == 0)
        return true;
    char buffer[4096];
    const ssize_t n = ready < 0 ? -1 : ::read(report_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0) {
        ::close(report_);
        report_ = -1;
        return false;
    }
    received_.append(buffer, size_t(n));
    return true;
}

bool TestChild::waitUntilRunning(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (received_.empty() && std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!readSome(int(std::max<std::int64_t>(left.count(), 0))))
            break;
    }
    return !received_.empty() && received_[0] == 'R';
}

bool TestChild::hasEnded() const
{
    siginfo_t info{};
    return pid_ > 0 && ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

void TestChild::kill()
{
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

TestChild::Result TestChild::finish(std::chrono::milliseconds limit)
{
    Result result;
    const auto end = std::chrono::steady_clock::now() + limit;
    bool overran = false;
    while (report_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            std::fprintf(stderr, "child %d took longer than %lld ms: killed\n", int(pid_), (long long)limit.count());
            kill();
            overran = true;
            ::close(report_);
            report_ = -1;
            break;
        }
        readSome(int(left.count()));
    }
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) {
        result.exitStatus = WIFEXITED(status) && !overran ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    pid_ = -1;
    if (!received_.empty() && received_[0] == 'R') {
        result.ran = true;
        result.output = received_.substr(1);
    }
    return result;
}

TestChild::Result runChild(const char* role, const QStringList& args, std::optional<ChildUser> user)
{
    const auto child = TestChild::start(role, args, user);
    if (!child) {
        ADD_FAILURE() << "child " << role << " did not start";
        return {};
    }
    TestChild::Result result = child->finish();
    // A sanitizer's report in the child ends it with a status of its own.
    if (result.exitStatus != 0)
        ADD_FAILURE() << "child " << role << " ended with status " << result.exitStatus << ", signal " << result.signal;
    return result;
}

std::optional<int> runChildRoleIfAsked(int argc, char** argv)
{
    const char* asked = std::getenv(kRoleVariable);
    if (!asked)
        return std::nullopt;
    const std::string role = asked;
    // Kept from what the role starts, which would hold the report open after the role has ended.
    ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
    const char* user = std::getenv(kUserVariable);
    if (user) {
        if (const int refused = dropTo(user))
            return refused;
    }
    // What the role starts is no child of the test's.
    ::unsetenv(kRoleVariable);
    ::unsetenv(kUserVariable);
    const auto found = roles().find(role);
    if (found == roles().end()) {
        std::fprintf(stderr, "no child role %s in this program\n", role.c_str());
        return 96;
    }
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QFile::decodeName(argv[i]);
    isolateChildProcess();
    // Only the program's name: Qt would take arguments of the role for its own options.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    if (!writeAll(kReportFd, "R"))
        return 95;
    const std::string report = found->second(args);
    writeAll(kReportFd, report);
    ::close(kReportFd);
    return finishTestProcess(0);
}

}  // namespace tarnwick::test
