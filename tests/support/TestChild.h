#pragma once
#include <QStringList>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

// Code a test runs in another process runs in a fresh copy of the test program, started with posix_spawn,
// never in a forked copy of this one: a fork of a process whose other threads are alive keeps whatever lock
// one of them held (the allocator's among them) held in the child for ever.
//
// A role is a function of its arguments that returns its report; TEST_CHILD defines one at file scope:
//
//     TEST_CHILD(listsTheLockedFolder) { return listed(args.at(0)) ? "listed" : "unlisted"; }
//
// The child's main calls it before any thread starts, after dropping to another user when asked, and sends
// back what it returns.
namespace tarnwick::test {

using ChildMain = std::string (*)(const QStringList& args);

// Registers a role by name when the program starts; the names of one program are unique.
class ChildRole {
public:
    ChildRole(const char* name, ChildMain main);
};

#define TEST_CHILD(role)                                                                                               \
    std::string role(const QStringList& args);                                                                         \
    const ::tarnwick::test::ChildRole role##ChildRole(#role, &role);                                                   \
    std::string role([[maybe_unused]] const QStringList& args)

struct ChildUser {
    uid_t uid;
    gid_t gid;
};

class TestChild {
public:
    struct Result {
        bool ran = false;     // the role began (as the user asked for)
        int exitStatus = -1;  // -1 when it ended by a signal or was stopped for taking too long
        int signal = 0;       // the signal that ended it
        std::string output;   // what the role returned
    };

    // Starts the role with `args`, as `user` when given (groups dropped); null when it cannot start.
    static std::unique_ptr<TestChild> start(const char* role, const QStringList& args = {},
                                            std::optional<ChildUser> user = {});
    ~TestChild();  // a child still running is killed
    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until the role has begun; false when the child ended before that.
    bool waitUntilRunning(std::chrono::milliseconds limit = std::chrono::seconds(120));
    // True once the child has ended (it stays to be reaped by `finish`).
    bool hasEnded() const;
    void kill();
    // Reads the report to its end and reaps the child; one that takes longer than `limit` is killed.
    Result finish(std::chrono::milliseconds limit = std::chrono::seconds(300));

private:
    TestChild(pid_t pid, int report) : pid_(pid), report_(report) {}
    bool readSome(int timeoutMs);

    pid_t pid_ = -1;
    int report_ = -1;
    bool running_ = false;
    std::string received_;
};

// Runs a role to its end and gives its result.
TestChild::Result runChild(const char* role, const QStringList& args = {}, std::optional<ChildUser> user = {});

// Called first in the test mains: in a child, runs its role and gives the exit status; otherwise nothing.
std::optional<int> runChildRoleIfAsked(int argc, char** argv);

}  // namespace tarnwick::test
