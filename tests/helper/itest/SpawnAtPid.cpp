// spawn-at-pid <pid> <uid> <gid> <program> [argument...]: starts the program as that user under that very
// pid (clone3 with set_tid, which needs root), where a pid reused after wrapping round would put it. Prints
// nothing; waits for the program and exits with its status. Single-threaded, so the child may run on.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    pid_t wanted = pid_t(std::atoi(argv[1]));
    const long uid = std::atol(argv[2]);
    const long gid = std::atol(argv[3]);
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<__u64>(&wanted);
    args.set_tid_size = 1;
    const long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child < 0) {
        std::perror("clone3");
        return 125;
    }
    if (child == 0) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
            ::syscall(SYS_setresuid, uid, uid, uid) != 0)
            ::_exit(126);
        ::execve(argv[4], argv + 4, environ);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid_t(child), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
