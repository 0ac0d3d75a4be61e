#include "app/SingleInstanceGuard.h"
#include "support/TempHome.h"
#include "support/TestChild.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

using namespace SingleInstanceGuard;

QString why(const Outcome& outcome)
{
    return outcome.error ? outcome.error->text : QString();
}

QDateTime at(int seconds)
{
    return QDateTime::fromSecsSinceEpoch(1'700'000'000 + seconds, Qt::UTC);
}

TEST(SingleInstanceOrder, PrecedesByDateThenPid)
{
    const std::optional<QDateTime> none;
    const struct {
        Candidate a, b;
        bool expected;
    } cases[] = {
        {{5, at(1)}, {3, at(2)}, true},                                   // earlier date wins over the lower pid
        {{3, at(2)}, {5, at(1)}, false}, {{3, at(1)}, {5, at(1)}, true},  // equal dates: lower pid
        {{5, at(1)}, {3, at(1)}, false}, {{9, at(9)}, {1, none}, true},   // a known date before an unknown one
        {{1, none}, {9, at(9)}, false},  {{2, none}, {4, none}, true},
        {{4, none}, {2, none}, false},   {{4, none}, {4, none}, false},  // equal in both: neither precedes
    };
    for (const auto& c : cases)
        EXPECT_EQ(precedes(c.a, c.b), c.expected) << c.a.pid << " vs " << c.b.pid;
}

TEST(SingleInstanceOrder, PrimaryIndexIsTheEarliestFirstAmongEquals)
{
    const std::optional<QDateTime> none;
    const struct {
        QList<Candidate> list;
        std::optional<qsizetype> expected;
    } cases[] = {
        {{}, std::nullopt},
        {{{7, none}}, 0},
        {{{7, at(5)}, {8, at(3)}, {9, at(4)}}, 1},
        {{{7, none}, {8, at(3)}, {2, none}}, 1},    // undated ones come last
        {{{7, at(3)}, {4, at(3)}, {9, at(3)}}, 1},  // equal dates: lowest pid
        {{{4, at(3)}, {4, at(3)}}, 0},              // equal in both: the first
        {{{4, none}, {3, none}}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(primaryIndex(c.list), c.expected) << c.list.size();
    EXPECT_EQ((Candidate{1, none}), (Candidate{1, none}));
    EXPECT_NE((Candidate{1, none}), (Candidate{1, at(0)}));
}

TEST(SingleInstanceOrder, LaunchDateComesFromProcStat)
{
    QTemporaryDir proc;
    auto write = [&](const QString& name, const QByteArray& text) {
        QDir().mkpath(QFileInfo(proc.filePath(name)).path());
        QFile file(proc.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    const long hz = ::sysconf(_SC_CLK_TCK);
    write("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    // A command name with spaces and a ")" must not shift the fields.
    write("42/stat", "42 (evil) name) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " +
                         QByteArray::number(qint64(hz) * 30) + " 100 10\n");
    write("43/stat", "43 (short) S 1");
    EXPECT_EQ(launchDate(42, proc.path()), at(30));
    EXPECT_EQ(launchDate(43, proc.path()), std::nullopt);
    EXPECT_EQ(launchDate(44, proc.path()), std::nullopt);
    EXPECT_EQ(launchDate(-1, proc.path()), std::nullopt);
    const auto self = launchDate(qint32(::getpid()));
    ASSERT_TRUE(self.has_value());
    EXPECT_LE(*self, QDateTime::currentDateTimeUtc());
}

TEST(SingleInstanceFolder, RefusesLinksSharedAndForeignFolders)
{
    test::TempHome home;
    const QString ok = home.makeDir("ok");
    ::chmod(QFile::encodeName(ok).constData(), 0700);
    using Code = GuardError::Code;
    const struct {
        const char* name;
        std::function<QString()> make;
        std::optional<Code> refusal;
    } cases[] = {
        {"private folder", [&] { return ok; }, std::nullopt},
        {"group-writable",
         [&] {
             QString p = home.makeDir("g");
             ::chmod(QFile::encodeName(p).constData(), 0770);
             return p;
         },
         Code::othersMayWrite},
        {"other-writable",
         [&] {
             QString p = home.makeDir("o");
             ::chmod(QFile::encodeName(p).constData(), 0707);
             return p;
         },
         Code::othersMayWrite},
        {"link to a private folder",
         [&] {
             QFile::link(ok, home.path("l"));
             return home.path("l");
         },
         Code::folderIsLink},
        {"regular file", [&] { return home.writeFile("f"); }, Code::notAFolder},
        {"missing", [&] { return home.path("nothing"); }, Code::folderMissing},
    };
    for (const auto& c : cases) {
        const auto checked = checkPrivateFolder(c.make());
        EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error().code), c.refusal) << c.name;
    }

    // The runtime folder itself is checked the same way.
    const QString runtime = home.makeDir("run");
    ::chmod(QFile::encodeName(runtime).constData(), 0777);
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    EXPECT_FALSE(runtimeFolder().has_value()) << "a world-writable runtime folder is refused";
    ::chmod(QFile::encodeName(runtime).constData(), 0700);
    const auto folder = runtimeFolder();
    ASSERT_TRUE(folder.has_value()) << qPrintable(folder.error().text);
    EXPECT_EQ(*folder, runtime + QStringLiteral("/Tarnwick"));
    QFile::link(ok, home.path("runlink"));
    qputenv("XDG_RUNTIME_DIR", home.path("runlink").toUtf8());
    EXPECT_FALSE(runtimeFolder().has_value()) << "a linked runtime folder is refused";
    qunsetenv("XDG_RUNTIME_DIR");
    const auto fallback = runtimeFolder();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_TRUE(checkPrivateFolder(*fallback).has_value());
    EXPECT_TRUE(checkPrivateFolder(QFileInfo(*fallback).path()).has_value()) << "the fallback is private too";
}

bool waitUntil(const std::function<bool()>& done, int ms = 3000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

class SingleInstanceServer : public ::testing::Test {
public:
    QTemporaryDir dir;
    QString folder = dir.path();
    void SetUp() override { ::chmod(QFile::encodeName(folder).constData(), 0700); }
};

TEST_F(SingleInstanceServer, OnlyTheExactMessageActivates)
{
    Outcome first = acquire(folder, std::chrono::milliseconds(300));
    ASSERT_TRUE(first.primary) << qPrintable(why(first));
    QSignalSpy activations(first.primary.get(), &Primary::activationRequested);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(first.primary->serverPath()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "only the user may connect";

    const struct {
        const char* name;
        QByteArray bytes;
        bool hold;  // keep the connection open instead of closing after writing
    } cases[] = {
        {"nothing", "", false},
        {"nothing, held open", "", true},
        {"junk", "hello", false},
        {"prefix", "activ", false},
        {"message and more", "activate!", false},
        {"over 16 bytes", QByteArray(64, 'a'), true},
        {"activate twice", "activateactivate", false},
        {"with a NUL", QByteArray("activate\0", 9), false},
    };
    for (const auto& c : cases) {
        QLocalSocket client;
        client.connectToServer(first.primary->serverPath());
        ASSERT_TRUE(client.waitForConnected(1000)) << c.name;
        client.write(c.bytes);
        client.flush();
        if (!c.hold)
            client.disconnectFromServer();
        // The server closes the connection itself, at the latest when its read time is up.
        EXPECT_TRUE(waitUntil([&] {
            client.waitForDisconnected(10);
            return client.state() == QLocalSocket::UnconnectedState;
        })) << c.name;
        QCoreApplication::processEvents();
        EXPECT_EQ(activations.count(), 0) << c.name;
    }
    EXPECT_TRUE(sendActivate(folder));
    EXPECT_TRUE(waitUntil([&] { return activations.count() == 1; }));
    // A message that arrives and waits for the read time to pass still counts.
    QLocalSocket slow;
    slow.connectToServer(first.primary->serverPath());
    ASSERT_TRUE(slow.waitForConnected(1000));
    slow.write("activate");
    slow.flush();
    EXPECT_TRUE(waitUntil([&] { return activations.count() == 2; }));
}

TEST_CHILD(secondCopy)
{
    const Outcome second = acquire(args.at(0));
    return second.handedOver && second.handedOver->primaryPid == qint32(::getppid()) && second.handedOver->delivered &&
                   !second.primary
               ? "handed over to its parent"
               : "not handed over";
}

TEST_CHILD(holderKilledOutright)
{
    const Outcome held = acquire(args.at(0));
    if (!held.primary)
        return "not the holder";
    ::kill(::getpid(), SIGKILL);
    return "alive";
}

TEST_CHILD(askToActivate)
{
    return sendActivate(args.at(0)) ? "delivered" : "not delivered";
}

TEST_F(SingleInstanceServer, ALiveHolderIsAskedAndADeadOnesLockAndSocketAreTakenOver)
{
    {
        Outcome first = acquire(folder);
        ASSERT_TRUE(first.primary);
        QSignalSpy activations(first.primary.get(), &Primary::activationRequested);
        // The later copy runs in another process, as it would.
        const auto second = test::TestChild::start("secondCopy", {folder});
        ASSERT_TRUE(second);
        EXPECT_TRUE(waitUntil([&] { return second->hasEnded(); }, 5000));
        EXPECT_EQ(second->finish().output, "handed over to its parent");
        EXPECT_TRUE(waitUntil([&] { return activations.count() == 1; }));
    }
    // A holder killed outright leaves its lock file and socket behind.
    const auto holder = test::TestChild::start("holderKilledOutright", {folder});
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->finish().signal, SIGKILL);
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/instance.lock")));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/activate")));
    Outcome next = acquire(folder);
    ASSERT_TRUE(next.primary) << qPrintable(why(next));
    QSignalSpy activations(next.primary.get(), &Primary::activationRequested);
    const auto asker = test::TestChild::start("askToActivate", {folder});
    ASSERT_TRUE(asker);
    EXPECT_TRUE(waitUntil([&] { return activations.count() == 1; }));
    EXPECT_EQ(asker->finish().output, "delivered");
}

TEST_F(SingleInstanceServer, AnUnreadableLockIsTakenOverOnlyWhenNobodyHoldsIt)
{
    // A lock file cut short (a crash or a full disk while it was written) names no holder.
    const struct {
        const char* name;
        QByteArray content;
        bool held;
    } cases[] = {{"empty, nobody holds it", "", false},
                 {"junk, nobody holds it", "not a lock\n\xff\xfe", false},
                 {"junk, a live copy holds it", "not a lock\n", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString lockPath = folder + QStringLiteral("/instance.lock");
        Outcome holder;
        if (c.held) {
            holder = acquire(folder);
            ASSERT_TRUE(holder.primary) << qPrintable(why(holder));
        }
        QFile lock(lockPath);
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write(c.content);
        lock.close();
        Outcome next = acquire(folder);
        EXPECT_EQ(bool(next.primary), !c.held) << qPrintable(why(next));
        EXPECT_FALSE(next.handedOver);
        EXPECT_EQ(next.error ? std::optional(next.error->code) : std::nullopt,
                  c.held ? std::optional(GuardError::Code::lockUnreadable) : std::nullopt);
        next.primary.reset();
        holder.primary.reset();
        QFile::remove(lockPath);
    }
}

TEST_F(SingleInstanceServer, AnUnsafeFolderIsRefusedBeforeAnythingIsCreated)
{
    ::chmod(QFile::encodeName(folder).constData(), 0777);
    Outcome outcome = acquire(folder);
    EXPECT_FALSE(outcome.primary);
    EXPECT_FALSE(outcome.handedOver);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, GuardError::Code::othersMayWrite);
    EXPECT_TRUE(QDir(folder).isEmpty());
}

}  // namespace
}  // namespace tarnwick
