#include "ipc/IpcPeerCheck.h"
#include "ipc/IpcPeerProcess.h"
#include "support/ConnectedChild.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tarnwick;
using tarnwick::test::ConnectedChild;

namespace {

class PeerProcess : public ::testing::TestWithParam<IpcPeerProcess::PinMode> {
protected:
    QString socketPath() const { return QFileInfo(dir_.path()).canonicalFilePath() + "/s"; }
    QTemporaryDir dir_;
};

TEST_P(PeerProcess, holdsTheConnectingProcessUntilItGoes)
{
    ConnectedChild child(socketPath());
    ASSERT_GE(child.server(), 0);
    const auto start = processStartTime(child.pid());
    ASSERT_TRUE(start);

    // A start time that is not the process's is another process under a reused pid.
    EXPECT_EQ(IpcPeerProcess::attach(child.server(), child.pid(), *start + 1, "/proc", GetParam()), nullptr);

    const auto process = IpcPeerProcess::attach(child.server(), child.pid(), *start, "/proc", GetParam());
    ASSERT_NE(process, nullptr);
    // Kernels from 6.5 on record the peer's pidfd with the connection.
    utsname kernel{};
    ::uname(&kernel);
    int major = 0, minor = 0;
    std::sscanf(kernel.release, "%d.%d", &major, &minor);
    const bool peerPidfd = GetParam() == IpcPeerProcess::PinMode::Best && (major > 6 || (major == 6 && minor >= 5));
    EXPECT_EQ(process->pin(), peerPidfd ? IpcPeerProcess::Pin::PeerPidfd : IpcPeerProcess::Pin::PidOpened);
    EXPECT_TRUE(process->unchanged());
    EXPECT_TRUE(process->clientConnected());

    child.closeItsEnd();
    for (int i = 0; i < 200 && process->clientConnected(); ++i)
        ::usleep(10000);
    EXPECT_FALSE(process->clientConnected());
    EXPECT_TRUE(process->unchanged()) << "the process still runs";

    child.exit();
    EXPECT_FALSE(process->unchanged());
    // Once gone, it cannot be attached at all.
    EXPECT_EQ(IpcPeerProcess::attach(child.server(), child.pid(), *start, "/proc", GetParam()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(PinModes, PeerProcess,
                         ::testing::Values(IpcPeerProcess::PinMode::Best, IpcPeerProcess::PinMode::PidOpenedOnly),
                         [](const auto& info) {
                             return info.param == IpcPeerProcess::PinMode::Best ? "best" : "pidOpenedOnly";
                         });

}  // namespace
