#include "HelperFixture.h"

#include "helper/Authority.h"
#include "support/HelperHarness.h"

#include <QFileInfo>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

using namespace tarnwick;
using namespace tarnwick::helper::test;
using namespace std::chrono_literals;

namespace {

QString exeOf(pid_t pid)
{
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
}

bool waitForExe(pid_t pid, const QString& exe, std::chrono::milliseconds limit)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (exeOf(pid) == exe)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The genuine client, run as the user under `pid`, doing nothing but running; returns its starter, which
// waits for it.
pid_t startGenuineClientAt(pid_t pid, uid_t uid, gid_t gid, const QString& socket)
{
    std::vector<QByteArray> args{TARNWICK_ITEST_SPAWN_AT_PID,
                                 QByteArray::number(pid),
                                 QByteArray::number(uid),
                                 QByteArray::number(gid),
                                 TARNWICK_ITEST_CLIENT,
                                 QFile::encodeName(socket),
                                 "hold",
                                 "60000"};
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t starter = -1;
    return ::posix_spawn(&starter, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? starter : -1;
}

// A process of the user connects while no helper runs yet (the connection waits in the socket's queue) and
// exits; a genuine client then starts under its pid, as one may once pids wrap round, and the attacker
// speaks on the connection the dead process left it. On a kernel that records no peer pidfd the helper could
// only go by that pid, which now names the genuine client: polkit, asked about that process, would say yes.
// The client's pin is what ties the connection to the process that speaks on it.
TEST(PidReuse, aConnectionLeftByAProcessWhosePidAGenuineClientNowHasIsNeverServed)
{
    if (const auto missing = test::HelperHarness::missingPrerequisite())
        GTEST_SKIP() << missing->toStdString();
    const char* const ways[] = {"no-pin", "own-pin", "borrowed-pin"};
    for (const char* how : ways) {
        auto started = test::HelperHarness::start(TARNWICK_ITEST_HELPER_NO_PEER_PIDFD, TARNWICK_POLKIT_POLICY);
        ASSERT_TRUE(started) << started.error().toStdString();
        const auto h = std::move(*started);
        QDir().mkpath(h->home() + "/.local/share");
        for (const QString& p : {h->home(), h->home() + "/.local", h->home() + "/.local/share"})
            ::chown(QFile::encodeName(p).constData(), h->uid(), h->gid());
        ASSERT_TRUE(h->listen());
        ASSERT_TRUE(h->grantUser(helper::kManageAction));
        const QString trashDir = h->home() + "/.local/share/Trash/files";
        const QString log = h->makeRootLog("-reused");
        const auto original = lstatPath(log);
        ASSERT_TRUE(original);
        const QString payload = payloadFor(log);

        auto attacker =
            h->startAsUser(TARNWICK_ITEST_REUSER, {"reuse", QFile::encodeName(h->socketPath()), TARNWICK_ITEST_CLIENT,
                                                   how, QFile::encodeName(trashDir), payload.toUtf8()});
        ASSERT_TRUE(attacker);
        const auto connector = attacker->waitForLine("connector ", 20s);
        ASSERT_TRUE(connector) << how;
        const pid_t reused = pid_t(connector->section(u' ', 1).toInt());
        const pid_t starter = startGenuineClientAt(reused, h->uid(), h->gid(), h->socketPath());
        ASSERT_GT(starter, 0);
        ASSERT_TRUE(waitForExe(reused, TARNWICK_ITEST_CLIENT, 10s)) << how << ": the genuine client took the pid";

        ASSERT_TRUE(h->startActivator());
        ASSERT_TRUE(waitForExe(h->activatorPid(), TARNWICK_ITEST_HELPER, 10s));
        QFile status(QStringLiteral("/proc/%1/status").arg(h->activatorPid()));
        ASSERT_TRUE(status.open(QIODevice::ReadOnly));
        EXPECT_TRUE(status.readAll().contains("Seccomp:\t2")) << "the helper runs without SO_PEERPIDFD";

        const auto run = attacker->finish(60s);
        EXPECT_TRUE(run.output.endsWith("refused")) << how << ": " << run.output.toStdString();
        const auto now = lstatPath(log);
        EXPECT_TRUE(now && now->st_ino == original->st_ino && now->st_uid == 0) << how << ": the log stays";

        // The genuine client itself is served by the same helper, held by its own pin.
        const auto served = h->runAsUser(TARNWICK_ITEST_CLIENT, {QFile::encodeName(h->socketPath()), "trash",
                                                                 QFile::encodeName(trashDir), payload.toUtf8()});
        EXPECT_EQ(served.output.toStdString(), "reply {}") << how;
        h->removeLater(trashDir + "/" + QFileInfo(log).fileName());
        ::kill(reused, SIGKILL);
        ::waitpid(starter, nullptr, 0);
    }
}

// Only a kernel that does not know SO_PEERPIDFD (ENOPROTOOPT) leaves the helper to the client's pin; one
// that knows it and gives no pidfd (the peer is gone, on kernels 6.5 to 6.15 EINVAL) is refused.
TEST(PeerPidfd, onlyAKernelWithoutTheOptionFallsBackToTheClientsPin)
{
    if (const auto missing = test::HelperHarness::missingPrerequisite())
        GTEST_SKIP() << missing->toStdString();
    const struct {
        const char* helper;
        const char* kernel;
        bool served;
    } cases[] = {{TARNWICK_ITEST_HELPER_NO_PEER_PIDFD, "without SO_PEERPIDFD", true},
                 {TARNWICK_ITEST_HELPER_PEER_PIDFD_ERROR, "with SO_PEERPIDFD giving EINVAL", false}};
    for (const auto& c : cases) {
        auto started = test::HelperHarness::start(c.helper, TARNWICK_POLKIT_POLICY);
        ASSERT_TRUE(started) << started.error().toStdString();
        const auto h = std::move(*started);
        ASSERT_TRUE(h->listen());
        ASSERT_TRUE(h->startActivator());
        const auto run = h->runAsUser(TARNWICK_ITEST_CLIENT, {QFile::encodeName(h->socketPath()), "version"});
        if (c.served)
            EXPECT_EQ(run.output.toStdString(), "reply [2]") << c.kernel;
        else
            EXPECT_TRUE(run.output.startsWith("error ")) << c.kernel << ": " << run.output.toStdString();
    }
}

}  // namespace
