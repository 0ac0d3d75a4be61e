/*
 * Checks when a delegate ends its idle process: after the last connection closes it waits the idle
 * time, checks, pauses, checks again and exits. IdleHarness replaces the pause and the exit with
 * hooks that report through `mutex_` and `changed_`, so a test can stop the delegate between the
 * two checks. The usual order is open(), close(), waitForPause(), releasePause() and
 * waitForExit(); whatever a test does between the middle two happens during the pause.
 */
#include "HelperFixture.h"

#include "helper/ListenerDelegate.h"

#include <condition_variable>
#include <sys/socket.h>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;
using namespace std::chrono_literals;

namespace {

QString selfExecutable()
{
    return QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
}

// Drives a delegate with real connections over socket pairs; the pause between the two idle checks and the
// exit are in the test's hands.
class IdleHarness {
public:
    explicit IdleHarness(std::chrono::milliseconds idle = 60ms,
                         IpcPeerRequirement requirement = IpcPeerRequirement{selfExecutable(), true})
    {
        ListenerDelegate::Settings settings;
        settings.peerRequirement = std::move(requirement);
        // No test sends a request, so a bare context will do.
        settings.contextFactory = [](const IpcPeer&) { return HelperContext{}; };
        settings.idleExitSeconds = idle;
        settings.pauseBetweenChecks = [this] {
            std::unique_lock lock(mutex_);
            inPause_ = true;
            changed_.notify_all();
            // A release given before the pause lets it pass at once. Each pause uses up its
            // release, so the next one stops again.
            changed_.wait(lock, [this] { return pauseReleased_; });
            inPause_ = false;
            pauseReleased_ = false;
        };
        settings.exitProcess = [this] {
            std::lock_guard lock(mutex_);
            ++exits_;
            changed_.notify_all();
        };
        settings.log = Logger(sink_, "helper");
        delegate_ = std::make_shared<ListenerDelegate>(std::move(settings));
    }

    ~IdleHarness()
    {
        // Frees a delegate still waiting in the pause hook; then the clients' ends close, so that
        // no connection is left with an open peer.
        releasePause();
        for (int fd : clients_)
            if (fd >= 0)
                ::close(fd);
        connections_.clear();
    }

    // Returns the index for close(), the same in both vectors. The delegate gets one end of the
    // pair; both ends belong to this process, which therefore passes the default peer requirement.
    int open()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        auto connection = std::make_shared<IpcServerConnection>(fds[0]);
        EXPECT_TRUE(delegate_->shouldAcceptNewConnection(connection));
        connections_.push_back(connection);
        clients_.push_back(fds[1]);
        return int(clients_.size() - 1);
    }

    void close(int index)
    {
        ::close(clients_[size_t(index)]);
        // Keeps the destructor from closing the same number again, when it may already belong to
        // another file.
        clients_[size_t(index)] = -1;
        // Waits for the server's side to finish before the test goes on.
        connections_[size_t(index)]->join();
    }

    // Also used with a short limit to show that no pause comes; false means that the time ran out.
    bool waitForPause(std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return inPause_; });
    }
    void releasePause()
    {
        std::lock_guard lock(mutex_);
        pauseReleased_ = true;
        changed_.notify_all();
    }
    bool waitForExit(std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return exits_ > 0; });
    }
    int exits()
    {
        std::lock_guard lock(mutex_);
        return exits_;
    }
    ListenerDelegate& delegate() { return *delegate_; }
    MemoryLogSink& sink() { return *sink_; }

private:
    std::shared_ptr<MemoryLogSink> sink_ = std::make_shared<MemoryLogSink>();
    std::shared_ptr<ListenerDelegate> delegate_;
    std::vector<std::shared_ptr<IpcServerConnection>> connections_;
    std::vector<int> clients_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inPause_ = false;
    bool pauseReleased_ = false;
    int exits_ = 0;
};

TEST(IdleExit, exitsAfterTheLastConnectionAndTwoChecks)
{
    IdleHarness h;
    const int c = h.open();
    EXPECT_EQ(h.delegate().activeConnections(), 1);
    // Taken before the close, so the measured time can only be longer than the delegate's own
    // wait, and the lower bound below holds.
    const auto closedAt = std::chrono::steady_clock::now();
    h.close(c);
    ASSERT_TRUE(h.waitForPause());
    EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 60ms);
    EXPECT_EQ(h.exits(), 0);
    h.releasePause();
    ASSERT_TRUE(h.waitForExit());
    EXPECT_EQ(h.exits(), 1);
    // The idle time is logged in seconds with six decimals, 60 ms as 0.060000.
    EXPECT_TRUE(h.sink().contains(LogLevel::Default, "空闲 0.060000s，助手退出；下次调用由 launchd 拉起新二进制"));
}

TEST(IdleExit, aConnectionDuringThePauseKeepsItAlive)
{
    IdleHarness h;
    h.close(h.open());
    ASSERT_TRUE(h.waitForPause());
    const int late = h.open();
    h.releasePause();
    // More than three idle times, enough for a wrong exit to show. It also lets the first pause
    // end, so that the next waitForPause() does not find the old one.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.exits(), 0);
    // Closing the late connection starts a new idle period that runs to the end.
    h.close(late);
    ASSERT_TRUE(h.waitForPause());
    h.releasePause();
    EXPECT_TRUE(h.waitForExit());
}

TEST(IdleExit, aConnectionBeforeTheDelayCancelsThePendingExit)
{
    IdleHarness h(1000ms);
    h.close(h.open());
    const int next = h.open();
    // Past the first delay: the cancelled exit never reaches its checks.
    EXPECT_FALSE(h.waitForPause(1500ms));
    h.close(next);
    EXPECT_TRUE(h.waitForPause());
    h.releasePause();
    EXPECT_TRUE(h.waitForExit());
}

TEST(IdleExit, waitsForEveryConnectionToClose)
{
    IdleHarness h;
    const int first = h.open();
    const int second = h.open();
    h.close(first);
    // Five idle times pass with one connection still open.
    EXPECT_FALSE(h.waitForPause(300ms));
    EXPECT_EQ(h.delegate().activeConnections(), 1);
    h.close(second);
    EXPECT_TRUE(h.waitForPause());
    h.releasePause();
    EXPECT_TRUE(h.waitForExit());
}

TEST(IdleExit, aFreshProcessWaitsForItsFirstConnection)
{
    IdleHarness h;
    // The idle time runs from the last close, not from the start; otherwise a process just
    // launched could exit before its client connects.
    EXPECT_FALSE(h.waitForPause(300ms));
    EXPECT_EQ(h.exits(), 0);
}

TEST(IdleExit, aRefusedPeerCountsAndUncountsLikeAnyOther)
{
    // Whoever connects is counted until the peer check closes it, so a refused client also ends in the idle exit.
    IdleHarness h(60ms, IpcPeerRequirement{"/nonexistent/client", true});
    // The harness leaves the client's end open, so only the peer check can end this connection and
    // bring the count back to 0.
    h.open();
    ASSERT_TRUE(h.waitForPause());
    EXPECT_EQ(h.delegate().activeConnections(), 0);
    h.releasePause();
    EXPECT_TRUE(h.waitForExit());
}

}  // namespace
