#include "HelperFixture.h"
#include "DeepFolder.h"
#include "HeldFlushMount.h"

#include "helper/Authority.h"
#include "helper/allowlist/HelperProtocol.h"
#include "helper/allowlist/TrashPayload.h"
#include "ipc/IpcFraming.h"
#include "ipc/IpcPeerPin.h"
#include "ipc/IpcSocketAddress.h"
#include "support/ChildEnvironment.h"
#include "support/HelperHarness.h"
#include "support/PolkitFixture.h"
#include "support/SystemFolders.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QStandardPaths>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstring>
#include <functional>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::helper::test;
using namespace std::chrono_literals;

namespace {

const char* const kHelper = TARNWICK_ITEST_HELPER;
const char* const kClient = TARNWICK_ITEST_CLIENT;
const char* const kPolicy = TARNWICK_POLKIT_POLICY;
constexpr auto kIdleDelay = 1500ms;  // compiled into the test helper

// The race checker keeps shadow memory for every byte a program touches, five to ten times the bytes by
// its own account; in that build a helper's peak is held to its bound times the least of that.
#if defined(__SANITIZE_THREAD__)
constexpr long long kPeakScale = 5;
#else
constexpr long long kPeakScale = 1;
#endif

// A size line of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB; -1 when it cannot be read.
long long statusKiB(pid_t pid, const char* field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(QByteArray(field) + ':'))
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto missing = test::HelperHarness::missingPrerequisite())
            GTEST_SKIP() << missing->toStdString();
        auto harness = test::HelperHarness::start(kHelper, kPolicy);
        ASSERT_TRUE(harness) << harness.error().toStdString();
        h_ = std::move(*harness);
        tag_ = h_->tag();
        base_ = h_->base();
        home_ = h_->home();
        uid_ = h_->uid();
        gid_ = h_->gid();
        socketPath_ = h_->socketPath();
        // The user's data folders exist, as a desktop session leaves them; the Trash is the helper's to make.
        QDir().mkpath(home_ + "/.local/share");
        for (const QString& p : {home_, home_ + "/.local", home_ + "/.local/share"})
            ::chown(QFile::encodeName(p).constData(), uid_, gid_);
        ASSERT_TRUE(h_->listen());
    }

    void TearDown() override
    {
        // What the helper said is the first thing to read when a case fails.
        if (HasFailure()) {
            QFile log(base_ + "/helper.log");
            if (log.open(QIODevice::ReadOnly))
                std::printf("helper log:\n%s\n", log.readAll().right(16 * 1024).constData());
        }
        for (const QString& folder : createdFolders_)
            QDir(folder).removeRecursively();
        h_.reset();
        system_.reset();
    }

    // The rule that grants the helper's action to the test user, and to nobody else.
    void grantTestUser()
    {
        const auto granted = h_->grantUser(QLatin1String(helper::kManageAction));
        ASSERT_TRUE(granted) << granted.error().toStdString();
    }

    // Stands in for systemd holding the socket: socket activation starts the helper on the next connection.
    void startActivator() { ASSERT_TRUE(h_->startActivator()); }

    using Run = test::HelperHarness::Run;

    Run client(const QList<QByteArray>& arguments, const QByteArray& program = kClient,
               std::chrono::seconds limit = 40s)
    {
        QList<QByteArray> all{QFile::encodeName(socketPath_)};
        all += arguments;
        return h_->runAsUser(program, all, limit);
    }

    QString trashDir() const { return home_ + "/.local/share/Trash/files"; }

    static QString replyText(const QJsonObject& failures)
    {
        return "reply " + QString::fromUtf8(QJsonDocument(failures).toJson(QJsonDocument::Compact));
    }

    std::unique_ptr<test::HelperHarness> h_;
    QString tag_, base_, home_, socketPath_;
    QStringList createdFolders_;
    // Held by a test that needs folders under /Library, which tests in other processes share.
    std::unique_ptr<test::SystemFolders> system_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(EndToEnd, servesTheUserUnderSocketActivationAndIdlesOut)
{
    startActivator();

    const Run version = client({"version"});
    ASSERT_EQ(version.status, 0);
    EXPECT_EQ(version.output.toStdString(), "reply [2]");
    grantTestUser();

    // A root-owned log moved into the user's own Trash, where the desktop's tools find it.
    const QString log = h_->makeRootLog("");
    const Run trashed = client({"trash", QFile::encodeName(trashDir()), payloadFor(log).toUtf8()});
    EXPECT_EQ(trashed.output.toStdString(), "reply {}");
    const QString name = QFileInfo(log).fileName();
    h_->removeLater(trashDir() + "/" + name);
    const auto moved = lstatPath(trashDir() + "/" + name);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->st_uid, uid_);
    EXPECT_FALSE(lstatPath(log));
    const Run listed = h_->runAsUser(QFile::encodeName(QStandardPaths::findExecutable("trash-list")), {});
    EXPECT_TRUE(listed.output.contains(" " + log)) << listed.output.toStdString();

    // Replaced after the scan.
    const QString changed = h_->makeRootLog("-changed");
    const QString stalePayload = payloadFor(changed);
    ASSERT_TRUE(writeFile(changed + ".new", "other"));
    ASSERT_EQ(::rename(QFile::encodeName(changed + ".new").constData(), QFile::encodeName(changed).constData()), 0);
    const Run refused = client({"trash", QFile::encodeName(trashDir()), stalePayload.toUtf8()});
    const QJsonObject expected{{changed, "file changed"}};
    EXPECT_EQ(refused.output.toStdString(),
              "reply " + QJsonDocument(expected).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_TRUE(lstatPath(changed));

    // The same client program at another path is not the one the helper serves.
    const QString copy = base_ + "/other-client";
    ASSERT_TRUE(QFile::copy(kClient, copy));
    ::chmod(QFile::encodeName(copy).constData(), 0755);
    const Run stranger = client({"version"}, QFile::encodeName(copy));
    EXPECT_EQ(stranger.output.toStdString(), "error 4099");

    // With no client left the helper ends itself, cleanly, once the idle delay has passed.
    const auto lastClientGone = std::chrono::steady_clock::now();
    const int exited = h_->waitForActivator(20s);
    const auto idleFor = std::chrono::steady_clock::now() - lastClientGone;
    ASSERT_EQ(exited, 0);
    EXPECT_GE(idleFor, kIdleDelay);

    // The socket outlives the helper: a client that connects now waits in the queue, and the next activation
    // starts a fresh helper that serves it.
    Run again;
    std::thread waiting([&] { again = client({"version"}); });
    const bool queued = h_->waitForQueuedClient(20s);
    startActivator();
    waiting.join();
    EXPECT_TRUE(queued) << "the client never reached the socket";
    EXPECT_EQ(again.output.toStdString(), "reply [2]");
    ASSERT_EQ(h_->waitForActivator(20s), 0);
}

TEST_F(EndToEnd, actsForNoProcessPolkitHasNotAuthorised)
{
    const QString log = h_->makeRootLog("-guarded");
    const auto original = lstatPath(log);
    ASSERT_TRUE(original);
    const QString payload = payloadFor(log);
    const QJsonObject refusedReply{{payload, "not authorized"}};
    const auto untouched = [&] {
        const auto now = lstatPath(log);
        return now && now->st_ino == original->st_ino && now->st_uid == 0 && !lstatPath(home_ + "/.local/share/Trash");
    };

    // Exec-after-connect: a process of the user connects while no helper runs yet (the connection waits in
    // the socket's queue), then becomes the genuine client, which passes the executable check; the
    // attacker keeps talking on the connection. The genuine client itself waits on a socket that never
    // answers, so the process stays alive as it is.
    const QString stall = base_ + "/run/stall.sock";
    const auto stallFd = listenUnixSocket(stall, 4);
    ASSERT_TRUE(stallFd);
    ::chmod(QFile::encodeName(stall).constData(), 0666);
    const int attack = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(attack, 0);
    const auto address = unixSocketAddress(socketPath_);
    ASSERT_TRUE(address);
    tarnwick::test::ExecArgs argv;
    argv.storage = {kClient, QFile::encodeName(stall), "trash", QFile::encodeName(trashDir()), payload.toUtf8()};
    tarnwick::test::ExecArgs env = tarnwick::test::environmentWith(h_->userEnvironment());
    char** const args = argv.get();
    char** const envp = env.get();
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    const pid_t connector = ::fork();
    ASSERT_GE(connector, 0);
    if (connector == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        // Its pin is sent before the exec, so it is the genuine client's own process that the helper holds.
        if (::connect(attack, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
            sendIpcClientPin(attack) != 0)
            ::_exit(125);
        ::execve(kClient, args, envp);
        ::_exit(127);
    }
    bool becameClient = false;
    for (int i = 0; i < 250 && !becameClient; ++i) {
        becameClient = QFileInfo(QString("/proc/%1/exe").arg(connector)).symLinkTarget() == QLatin1String(kClient);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(becameClient);
    startActivator();
    const timeval limit{30, 0};
    ::setsockopt(attack, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const auto hello = IpcFraming::read(attack);
    ASSERT_TRUE(hello) << "the executable check let the connection through, as it did before";
    ASSERT_TRUE(IpcFraming::write(attack, QJsonObject{{"id", 1},
                                                      {"method", HelperProtocol::kTrashItemsSelector},
                                                      {"args", QJsonArray{QJsonArray{payload}, trashDir()}}}));
    const auto answer = IpcFraming::read(attack);
    ::close(attack);
    ::kill(connector, SIGKILL);
    ::waitpid(connector, nullptr, 0);
    ::close(*stallFd);
    ASSERT_TRUE(answer);
    EXPECT_EQ(replyText(answer->value("reply").toObject()).toStdString(), replyText(refusedReply).toStdString());
    EXPECT_TRUE(untouched());

    // The genuine client, refused the same way: polkit asks for an administrator, and no agent can.
    const Run refused = client({"trash", QFile::encodeName(trashDir()), payload.toUtf8()});
    EXPECT_EQ(refused.output.toStdString(), replyText(refusedReply).toStdString());
    EXPECT_TRUE(untouched());

    // Granted by the rule, the same request moves the log into the user's Trash and gives it to the user.
    grantTestUser();
    const Run moved = client({"trash", QFile::encodeName(trashDir()), payload.toUtf8()});
    EXPECT_EQ(moved.output.toStdString(), "reply {}");
    const QString landed = trashDir() + "/" + QFileInfo(log).fileName();
    h_->removeLater(landed);
    const auto trashed = lstatPath(landed);
    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->st_ino, original->st_ino);
    EXPECT_EQ(trashed->st_uid, uid_);
    EXPECT_FALSE(lstatPath(log));
}

TEST_F(EndToEnd, leavesAnotherLoginUsersFileInAStickyFolder)
{
    const auto other = h_->addAccount("twk-io-", base_ + "/other");
    ASSERT_TRUE(other) << other.error().toStdString();
    const uid_t otherUid = other->uid;
    const gid_t otherGid = other->gid;
    // A folder anyone may write to, where the allowlist takes logs at any depth.
    system_ = std::make_unique<test::SystemFolders>();
    ASSERT_TRUE(system_->make("/Library/Logs"));
    const QString sticky = "/Library/Logs/tarnwick-itest-" + tag_;
    ASSERT_TRUE(QDir().mkpath(sticky));
    createdFolders_.prepend(sticky);
    ::chmod(QFile::encodeName(sticky).constData(), 01777);

    const struct {
        const char* name;
        uid_t owner;
        const char* reply;  // empty when moved
    } cases[] = {
        {"other.log", otherUid, "path not allowed"},
        {"own.log", uid_, ""},
        {"root.log", 0, ""},
    };
    QJsonObject expected;
    QStringList payloads;
    for (const auto& c : cases) {
        const QString path = sticky + "/" + c.name;
        ASSERT_TRUE(writeFile(path));
        ::chown(QFile::encodeName(path).constData(), c.owner, c.owner == uid_ ? gid_ : c.owner ? otherGid : 0);
        payloads << payloadFor(path);
        if (*c.reply)
            expected.insert(path, c.reply);
    }
    startActivator();
    grantTestUser();
    QList<QByteArray> arguments{"trash", QFile::encodeName(trashDir())};
    for (const QString& p : payloads)
        arguments << p.toUtf8();
    const Run run = client(arguments);
    EXPECT_EQ(run.output.toStdString(), replyText(expected).toStdString());
    for (const auto& c : cases) {
        const auto left = lstatPath(sticky + "/" + c.name);
        EXPECT_EQ(bool(left), bool(*c.reply)) << c.name;
        if (left)
            EXPECT_EQ(left->st_uid, c.owner) << c.name;
        else
            EXPECT_TRUE(lstatPath(trashDir() + "/" + c.name)) << c.name;
    }
}

TEST_F(EndToEnd, movesAFolderTwentyThousandLevelsDeepAndStaysUp)
{
    // Root's chain of 20,000 folders in a place the allowlist takes at any depth: moved, handed over level
    // by level and checked for other accounts' entries, all without recursion in the helper.
    constexpr int depth = 20000;
    system_ = std::make_unique<test::SystemFolders>();
    ASSERT_TRUE(system_->make("/Library/Caches"));
    const QString deep = "/Library/Caches/tarnwick-itest-deep-" + tag_;
    makeDeepFolder(deep, depth);
    const auto removeLeft = [&] {
        removeDeep(deep);
        removeDeep(trashDir() + "/" + QFileInfo(deep).fileName());
    };
    startActivator();
    grantTestUser();
    // Every level is a few calls under the sanitizers, on a busy machine: the client waits long for it.
    const Run run = client({"trash", QFile::encodeName(trashDir()), payloadFor(deep).toUtf8()}, kClient, 300s);
    EXPECT_EQ(run.output.toStdString(), "reply {}");
    // Asked at once: looking down the chain below can outlast the helper's idle time on a cold cache.
    EXPECT_EQ(client({"version"}).output.toStdString(), "reply [2]");
    const auto bottom = deepBottom(trashDir() + "/" + QFileInfo(deep).fileName(), depth);
    EXPECT_TRUE(bottom);
    if (bottom) {
        EXPECT_EQ(bottom->st_uid, uid_);
    }
    EXPECT_FALSE(lstatPath(deep));
    removeLeft();
}

TEST_F(EndToEnd, hostileClientsNeitherLockOthersOutNorExhaustTheHelper)
{
    startActivator();
    ASSERT_EQ(client({"version"}).output.toStdString(), "reply [2]");
    const pid_t helper = h_->activatorPid();  // systemd-socket-activate runs the helper in its own process

    // A client that connects and sends nothing holds nobody up, and is closed after the frame time (3 s in
    // this build, 30 s installed).
    const auto idler = h_->startAsUser(kClient, {QFile::encodeName(socketPath_), "idle", "10000"});
    ASSERT_TRUE(idler);
    ASSERT_TRUE(idler->waitForLine("greeted", 10s)) << "the idle client was not greeted";
    EXPECT_EQ(client({"version"}).output.toStdString(), "reply [2]");
    const QString idle = idler->finish(20s).output.section(u'\n', -1);
    ASSERT_TRUE(idle.startsWith("closed ")) << idle.toStdString();
    const int closedAfterMs = idle.mid(7).toInt();
    EXPECT_GE(closedAfterMs, 2900);
    EXPECT_LT(closedAfterMs, 9000);

    // One uid gets 16 connections; the 17th and later are closed at once.
    EXPECT_EQ(client({"connections", "20"}).output.toStdString(), "greeted 16 closed 4");

    // 100 connections announce 16 MiB frames and send part of them: only 16 are read, and a buffer holds
    // what arrived, not what was announced.
    const long long before = statusKiB(helper, "VmHWM");
    ASSERT_GT(before, 0);
    const Run partial = client({"partial", "100", QByteArray::number(1 << 20), "300"});
    EXPECT_EQ(partial.output.toStdString(), "greeted 16");
    const long long peak = statusKiB(helper, "VmHWM");
    std::printf("helper VmHWM before %lld KiB, after 100 partial frames of 1 MiB %lld KiB, VmRSS now %lld KiB\n",
                before, peak, statusKiB(helper, "VmRSS"));
    EXPECT_LT(peak - before, kPeakScale * 64 * 1024) << "KiB the partial frames cost";

    // The real attack: 15 MiB sent of each announced 16 MiB. Bounded by 16 connections of one frame each.
    const Run nearlyWhole = client({"partial", "100", QByteArray::number(15 << 20), "300"});
    EXPECT_EQ(nearlyWhole.output.toStdString(), "greeted 16");
    const long long peakWhole = statusKiB(helper, "VmHWM");
    std::printf("helper VmHWM after 100 partial frames of 15 MiB %lld KiB, VmRSS now %lld KiB\n", peakWhole,
                statusKiB(helper, "VmRSS"));
    // 16 frames of at most 16 MiB, and room for what the sanitizers keep of freed memory.
    EXPECT_LT(peakWhole - before, kPeakScale * (16LL * 16 * 1024 + 128 * 1024)) << "KiB the partial frames cost";

    // And the helper still serves.
    EXPECT_EQ(client({"version"}).output.toStdString(), "reply [2]");
}

// Eight frames of the largest size at once, each of nothing but small elements: refused as soon as they
// pass the element bound, before they are whole, let alone parsed, so the helper's peak grows by less
// than one frame's bytes, not by tens of times the frames.
TEST_F(EndToEnd, framesOfManySmallElementsAreRefusedBeforeTheyAreParsed)
{
    startActivator();
    ASSERT_EQ(client({"version"}).output.toStdString(), "reply [2]");
    const pid_t helper = h_->activatorPid();
    const long long before = statusKiB(helper, "VmHWM");
    ASSERT_GT(before, 0);
    EXPECT_EQ(client({"zeros", "8"}).output.toStdString(), "closed 8 of 8");
    const long long peak = statusKiB(helper, "VmHWM");
    std::printf("helper VmHWM before %lld KiB, after eight 16 MiB frames of zeros %lld KiB\n", before, peak);
    EXPECT_LT(peak - before, kPeakScale * 16 * 1024) << "KiB the frames cost";
    EXPECT_EQ(client({"version"}).output.toStdString(), "reply [2]");
}

// A pin may carry any descriptor in place of a pidfd, one whose last close waits for days among them. All
// 16 connections of the user carry one: each is closed within the frame time, and the user's genuine
// client is served right after.
TEST_F(EndToEnd, aPinCarryingAnotherDescriptorThanAPidfdHoldsNoConnectionSlot)
{
    startActivator();
    ASSERT_EQ(client({"version"}).output.toStdString(), "reply [2]");
    for (const char* kind : {"tcp", "fifo", "socketpair"}) {
        EXPECT_EQ(client({"handed", kind, "16"}).output.toStdString(), "closed 16 of 16") << kind;
        EXPECT_EQ(client({"version"}).output.toStdString(), "reply [2]") << kind;
    }
    // Nor those of connections past the account's 16, refused as they are accepted.
    EXPECT_EQ(client({"handed", "tcp", "20"}).output.toStdString(), "closed 20 of 20");
    EXPECT_EQ(client({"version"}).output.toStdString(), "reply [2]");
    // Nor one sent along with a frame, which the helper receives as it reads.
    EXPECT_EQ(client({"framed", "tcp", "16"}).output.toStdString(), "closed 16 of 16");
    EXPECT_EQ(client({"version"}).output.toStdString(), "reply [2]");
}

// How many of the helper's descriptors name something whose name contains `part`.
int descriptorsNaming(pid_t helper, const QString& part)
{
    int count = 0;
    const QString folder = QStringLiteral("/proc/%1/fd").arg(helper);
    for (const QString& fd : QDir(folder).entryList(QDir::Files | QDir::System))
        count += QFile::symLinkTarget(folder + u'/' + fd).contains(part) ? 1 : 0;
    return count;
}

// Whether `test` holds within `limit`, asked every 20 ms.
bool becomes(const std::function<bool()>& test, std::chrono::milliseconds limit)
{
    for (const auto end = std::chrono::steady_clock::now() + limit; !test();) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Files of a FUSE mount whose flush is left unanswered, handed over in place of a pidfd: each close of one
// waits. Such a close holds no connection slot and does not hold up the closes queued behind it; and once
// more closes wait than the helper keeps room for, it takes in no more descriptors until they end.
TEST_F(EndToEnd, closesThatWaitHoldNoSlotNorTheOthersAndAreBounded)
{
    startActivator();
    ASSERT_EQ(client({"version"}).output.toStdString(), "reply [2]");
    const pid_t helper = h_->activatorPid();
    // Its room for waiting closes is half of this: 512.
    const rlimit files{1024, 1024};
    ASSERT_EQ(::prlimit(helper, RLIMIT_NOFILE, &files, nullptr), 0);
    HeldFlushMount fuse(base_ + "/held", [helper](pid_t asking) {
        return QFileInfo::exists(QStringLiteral("/proc/%1/task/%2").arg(helper).arg(asking));
    });
    if (!fuse.whyNot().isEmpty())
        GTEST_SKIP() << fuse.whyNot().toStdString();
    const QByteArray held = "file:" + QFile::encodeName(fuse.file());
    // The helper must not idle out between the steps: another client of the account keeps connecting.
    std::atomic<bool> done{false};
    std::thread keeper([&] {
        while (!done)
            client({"idle", "1000"});
    });
    const auto stopKeeper = qScopeGuard([&] {
        done = true;
        keeper.join();
    });

    // One close waits; the 16 pipes handed after it are closed all the same, and the account is served.
    EXPECT_EQ(client({"handed", held, "1"}).output.toStdString(), "closed 1 of 1");
    ASSERT_TRUE(becomes([&] { return fuse.held() == 1; }, 10s)) << "the helper never closed the file";
    EXPECT_EQ(client({"handed", "fifo", "16"}).output.toStdString(), "closed 16 of 16");
    EXPECT_TRUE(becomes([&] { return descriptorsNaming(helper, "twk-handed") == 0; }, 10s))
        << descriptorsNaming(helper, "twk-handed") << " pipes still open behind the waiting close";
    EXPECT_EQ(client({"version"}).output.toStdString(), "reply [2]");

    // 1,024 more: the helper holds no more than its room, and ends the connections beyond it unread.
    EXPECT_EQ(client({"handed", held, "16", "64"}).output.toStdString(), "closed 16 of 16");
    const int open = descriptorsNaming(helper, fuse.file());
    std::printf("helper descriptors of the held file: %d, flushes waiting: %d\n", open, fuse.held());
    EXPECT_LE(open, 512);
    EXPECT_GE(open, 256);
    EXPECT_NE(client({"version"}).output.toStdString(), "timeout") << "a refused client is told at once";

    // Once the closes end, everything handed is gone and the helper serves again.
    fuse.release();
    EXPECT_TRUE(becomes([&] { return descriptorsNaming(helper, fuse.file()) == 0; }, 20s))
        << descriptorsNaming(helper, fuse.file()) << " still open";
    EXPECT_EQ(client({"version"}).output.toStdString(), "reply [2]");
    EXPECT_GT(descriptorsNaming(helper, QString()), 0) << "the helper idled out: the steps above looked at one gone";
}

}  // namespace

namespace {

// How often each answer came back from the client's repeat command: its lines "<count> <answer>".
std::map<std::string, int> answerCounts(const QString& output)
{
    std::map<std::string, int> counts;
    for (const QString& line : output.split(u'\n', Qt::SkipEmptyParts))
        counts[line.section(u' ', 1).toStdString()] += line.section(u' ', 0, 0).toInt();
    return counts;
}

TEST_F(EndToEnd, aStandingYesIsNeverAnsweredNotAuthorized)
{
    startActivator();
    grantTestUser();
    // Other test processes on the machine start and end polkit fixtures meanwhile, as parallel tests do:
    // each start installs the action's .policy again, which every polkitd on the machine reads.
    std::atomic<bool> stop{false};
    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i)
        others.emplace_back([&] {
            while (!stop)
                auto other = test::PolkitFixture::start(kPolicy);
        });
    // An item the helper reads and refuses once authorised: a refusal before it is the authority's.
    constexpr int kRequests = 1300;
    const Run run =
        client({"repeat", QByteArray::number(kRequests), QFile::encodeName(trashDir()), "x"}, kClient, 600s);
    stop = true;
    for (std::thread& other : others)
        other.join();
    const std::map<std::string, int> expected{{R"(reply {"x":"invalid payload"})", kRequests}};
    QFile log(base_ + "/helper.log");
    log.open(QIODevice::ReadOnly);
    QStringList refusals;
    for (const QByteArray& line : log.readAll().split('\n'))
        if (line.contains("拒绝未授权请求"))
            refusals << QString::fromUtf8(line);
    EXPECT_EQ(answerCounts(run.output), expected) << refusals.join(u'\n').toStdString();
}

}  // namespace
