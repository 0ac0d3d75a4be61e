/*
 * Checks that a server can hold on to the process at the other end of a socket, and that a pin
 * counts only if it belongs to that process. The attach tests start a child that connects and
 * sends its pin, read the child's start time, receive the pin and then attach with all of these.
 * Each attempt is handed a duplicate of the received descriptor, so one pin serves several
 * attempts. These tests run in both pin modes, while the last test feeds hand-built socket
 * messages straight to the receiver.
 */
#include "ipc/IpcPeerCheck.h"
#include "ipc/IpcPeerPin.h"
#include "ipc/IpcPeerProcess.h"
#include "support/ConnectedChild.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnwick;
using tarnwick::test::ConnectedChild;
using namespace std::chrono_literals;

namespace {

class PeerProcess : public ::testing::TestWithParam<IpcPeerProcess::PinMode> {
protected:
    QString socketPath() const { return QFileInfo(dir_.path()).canonicalFilePath() + "/s"; }
    QTemporaryDir dir_;
};

// The pin the child sent, as often as a case needs it.
class ReceivedPin {
public:
    explicit ReceivedPin(int server) : pin_(receiveIpcClientPin(server, std::chrono::steady_clock::now() + 5s)) {}
    bool ok() const { return pin_.has_value(); }
    // Duplicates the descriptor so that pin_ keeps its own for the next copy. Call it only after
    // ok(), because pin_ is dereferenced here without a check.
    IpcClientPin copy() const
    {
        return IpcClientPin(pin_->pid(), pin_->uid(), pin_->gid(), ::fcntl(pin_->pidfd(), F_DUPFD_CLOEXEC, 0));
    }

private:
    std::expected<IpcClientPin, QString> pin_;
};

TEST_P(PeerProcess, holdsTheConnectingProcessUntilItGoes)
{
    ConnectedChild child(socketPath());
    ASSERT_GE(child.server(), 0);
    const auto start = processStartTime(child.pid());
    ASSERT_TRUE(start);
    const ReceivedPin pin(child.server());
    ASSERT_TRUE(pin.ok());

    // A start time that is not the process's is another process under a reused pid.
    EXPECT_EQ(IpcPeerProcess::attach(child.server(), child.pid(), *start + 1, pin.copy(), "/proc", GetParam()),
              nullptr);

    const auto process = IpcPeerProcess::attach(child.server(), child.pid(), *start, pin.copy(), "/proc", GetParam());
    ASSERT_NE(process, nullptr);
    // Kernels from 6.5 on record the peer's pidfd with the connection.
    utsname kernel{};
    ::uname(&kernel);
    int major = 0, minor = 0;
    std::sscanf(kernel.release, "%d.%d", &major, &minor);
    // The release is compared as two numbers, so 6.12 counts as later than 6.5, and 7.0 passes on
    // its major number alone. If the release does not parse, both stay 0 and the client's own
    // pidfd is expected, as it is in the other mode on every kernel.
    const bool peerPidfd = GetParam() == IpcPeerProcess::PinMode::Best && (major > 6 || (major == 6 && minor >= 5));
    EXPECT_EQ(process->pin(), peerPidfd ? IpcPeerProcess::Pin::PeerPidfd : IpcPeerProcess::Pin::ClientPidfd);
    EXPECT_TRUE(process->unchanged());
    EXPECT_TRUE(process->clientConnected());

    // Closing the connection and ending the process are separate events: the first must show in
    // clientConnected() while unchanged() still holds.
    child.closeItsEnd();
    // Polls for at most 200 times 10 ms, two seconds in all, and stops as soon as the hang-up is
    // seen.
    for (int i = 0; i < 200 && process->clientConnected(); ++i)
        ::usleep(10000);
    EXPECT_FALSE(process->clientConnected());
    EXPECT_TRUE(process->unchanged()) << "the process still runs";

    child.exit();
    EXPECT_FALSE(process->unchanged());
    // Once gone, it cannot be attached at all, whatever pin is shown.
    EXPECT_EQ(IpcPeerProcess::attach(child.server(), child.pid(), *start, pin.copy(), "/proc", GetParam()), nullptr);
}

// A pin that is not the connecting process: the connection is not held, so its pid can stand for nobody.
TEST_P(PeerProcess, aPinOfAnotherProcessHoldsNothing)
{
    ConnectedChild child(socketPath());
    ASSERT_GE(child.server(), 0);
    const auto start = processStartTime(child.pid());
    ASSERT_TRUE(start);
    const ReceivedPin sent(child.server());
    ASSERT_TRUE(sent.ok());
    const int ownPidfd = int(::syscall(SYS_pidfd_open, ::getpid(), 0));
    ASSERT_GE(ownPidfd, 0);
    // The third pin agrees with itself, since its pid and pidfd both name the test process, but it
    // does not agree with the process that connected.
    const struct {
        const char* name;
        IpcClientPin pin;
    } cases[] = {
        {"no pidfd", IpcClientPin(child.pid(), 0, 0, -1)},
        {"a pidfd of another process under the child's pid", IpcClientPin(child.pid(), 0, 0, ownPidfd)},
        {"another pid", IpcClientPin(::getpid(), 0, 0, ::fcntl(ownPidfd, F_DUPFD_CLOEXEC, 0))},
        {"not a pidfd", IpcClientPin(child.pid(), 0, 0, ::open("/dev/null", O_RDONLY | O_CLOEXEC))},
    };
    for (const auto& c : cases) {
        // The table is const, so each attempt gets a pin built anew around a duplicate; -1 is
        // passed on as it is, to keep the case without a descriptor.
        IpcClientPin pin(c.pin.pid(), c.pin.uid(), c.pin.gid(),
                         c.pin.pidfd() < 0 ? -1 : ::fcntl(c.pin.pidfd(), F_DUPFD_CLOEXEC, 0));
        // The mode is fixed here instead of taken from the parameter, so the client's pin decides;
        // in Best mode a newer kernel's own record of the peer could stand in for it.
        EXPECT_EQ(IpcPeerProcess::attach(child.server(), child.pid(), *start, std::move(pin), "/proc",
                                         IpcPeerProcess::PinMode::ClientPidfdOnly),
                  nullptr)
            << c.name;
    }
    // The child's real pin still attaches after the four refusals, so those came from the pins and
    // not from the state of the connection.
    EXPECT_NE(IpcPeerProcess::attach(child.server(), child.pid(), *start, sent.copy(), "/proc", GetParam()), nullptr);
}

TEST(ClientPin, aMessageThatIsNoPinIsRefused)
{
    const struct {
        const char* name;
        bool credentials;
        int descriptors;
    } cases[] = {{"nothing but the byte", false, 0}, {"no pidfd", true, 0}, {"two descriptors", true, 2}};
    for (const auto& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        char byte = 'P';
        iovec data{&byte, 1};
        // Sized for the largest case, credentials followed by two descriptors, and aligned because
        // cmsghdr structures are written into it directly.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(2 * sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        size_t length = 0;
        const int fds[2] = {int(::syscall(SYS_pidfd_open, ::getpid(), 0)), ::open("/dev/null", O_RDONLY | O_CLOEXEC)};
        if (c.credentials || c.descriptors) {
            message.msg_control = control;
            // The full buffer size is set first because CMSG_FIRSTHDR and CMSG_NXTHDR look for
            // room within it. Before sending it is cut to the headers really written, so no zeroed
            // header trails behind them.
            message.msg_controllen = sizeof control;
            cmsghdr* h = CMSG_FIRSTHDR(&message);
            if (c.credentials) {
                h->cmsg_level = SOL_SOCKET;
                h->cmsg_type = SCM_CREDENTIALS;
                h->cmsg_len = CMSG_LEN(sizeof(ucred));
                const ucred own{::getpid(), ::geteuid(), ::getegid()};
                std::memcpy(CMSG_DATA(h), &own, sizeof own);
                // CMSG_SPACE includes the padding up to the next header, CMSG_LEN does not. On a
                // 64-bit system the 12 bytes of ucred give a length of 28 but take up 32.
                length += CMSG_SPACE(sizeof(ucred));
                h = CMSG_NXTHDR(&message, h);
            }
            if (c.descriptors) {
                h->cmsg_level = SOL_SOCKET;
                h->cmsg_type = SCM_RIGHTS;
                h->cmsg_len = CMSG_LEN(size_t(c.descriptors) * sizeof(int));
                std::memcpy(CMSG_DATA(h), fds, size_t(c.descriptors) * sizeof(int));
                length += CMSG_SPACE(size_t(c.descriptors) * sizeof(int));
            }
            message.msg_controllen = length;
        }
        // The result counts ordinary data only, so one byte is a full success however much control
        // data went along.
        ASSERT_EQ(::sendmsg(pair[0], &message, 0), 1) << c.name << ": " << std::strerror(errno);
        EXPECT_FALSE(receiveIpcClientPin(pair[1], std::chrono::steady_clock::now() + 1s)) << c.name;
        for (const int fd : {pair[0], pair[1], fds[0], fds[1]})
            ::close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(PinModes, PeerProcess,
                         ::testing::Values(IpcPeerProcess::PinMode::Best, IpcPeerProcess::PinMode::ClientPidfdOnly),
                         [](const auto& info) {
                             // The returned text becomes part of the test's name, where GoogleTest
                             // accepts only letters, digits and underscores.
                             return info.param == IpcPeerProcess::PinMode::Best ? "best" : "clientPidfdOnly";
                         });

}  // namespace
