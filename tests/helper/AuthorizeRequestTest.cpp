#include "HelperFixture.h"

#include "helper/Authority.h"
#include "ipc/IpcPeerCheck.h"
#include "ipc/IpcPeerPin.h"
#include "ipc/IpcPeerProcess.h"
#include "support/ConnectedChild.h"

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;
using tarnwick::test::ConnectedChild;

namespace {

// The peer as the listener hands it over: credentials, start time and the process held for the connection.
IpcPeer peerOf(const ConnectedChild& child)
{
    IpcPeer peer;
    peer.pid = child.pid();
    peer.uid = 4242;
    peer.startTime = processStartTime(child.pid()).value_or(0);
    auto pin = receiveIpcClientPin(child.server(), std::chrono::steady_clock::now() + std::chrono::seconds(5));
    if (pin)
        peer.process = IpcPeerProcess::attach(child.server(), peer.pid, peer.startTime, std::move(*pin));
    return peer;
}

TEST(AuthorizeRequest, grantsOnlyTheStillConnectedProcessTheAuthorityApproves)
{
    QTemporaryDir dir;
    const struct {
        const char* name;
        bool allow;
        void (*whileAsked)(ConnectedChild&);  // what happens while the user is asked
        const char* detail;                   // empty when granted
    } cases[] = {
        {"granted", true, nullptr, ""},
        {"refused", false, nullptr, "refused by the test"},
        {"clientGone", true, [](ConnectedChild& c) { c.closeItsEnd(); }, "client gone"},
        {"processGone", true, [](ConnectedChild& c) { c.exit(); }, "peer process changed"},
    };
    for (const auto& c : cases) {
        ConnectedChild child(dir.path() + "/" + c.name);
        ASSERT_GE(child.server(), 0) << c.name;
        const IpcPeer peer = peerOf(child);
        ASSERT_NE(peer.process, nullptr) << c.name;
        FakeAuthority authority;
        authority.allow = c.allow;
        if (c.whileAsked)
            authority.whileAsking = [&](const std::function<bool()>&) {
                c.whileAsked(child);
                // Closing is seen by the socket a moment later.
                for (int i = 0; i < 200 && peer.process->clientConnected(); ++i)
                    ::usleep(5000);
            };

        const AuthorizationResult result = authorizeRequest(peer, authority);

        EXPECT_EQ(result.authorized, !*c.detail) << c.name;
        EXPECT_EQ(result.detail.toStdString(), c.detail) << c.name;
        ASSERT_EQ(authority.subjects().size(), 1u) << c.name;
        EXPECT_EQ(authority.subjects()[0].pid, peer.pid);
        EXPECT_EQ(authority.subjects()[0].startTime, peer.startTime);
        EXPECT_EQ(authority.subjects()[0].uid, 4242u);
        EXPECT_EQ(authority.actions(), QStringList{kManageAction});
    }

    // A peer the listener did not hold, or whose process is already gone, is not even asked about.
    FakeAuthority authority;
    EXPECT_FALSE(authorizeRequest(IpcPeer{}, authority).authorized);
    ConnectedChild child(dir.path() + "/gone");
    const IpcPeer peer = peerOf(child);
    ASSERT_NE(peer.process, nullptr);
    child.exit();
    EXPECT_EQ(authorizeRequest(peer, authority).detail.toStdString(), "peer process changed");
    EXPECT_TRUE(authority.subjects().empty());
}

}  // namespace
