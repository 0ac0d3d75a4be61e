/*
 * Launches the built Tarnwick program as real child processes and judges it from outside, by its
 * exit codes, output, lock file, socket and the files it leaves in its home. The fixture prepares
 * a private home and runtime folder, start() launches copies against them, and waitUntilServing()
 * must succeed before a test relies on a copy being the running one. Because the copies of a test
 * share those folders, they meet each other's lock and socket, which is what the hand-over tests
 * need. Window activity is read from standard error by counting raise messages. The plain tests at
 * the end use no fixture and run one short command at a time.
 */
#include "BuildConfig.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Real Tarnwick processes on the offscreen platform, sharing one runtime folder and one home.
class ShellProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        runtime = dir.path() + QStringLiteral("/run");
        // The folder has to exist before the chmod below can act on it. The XDG base directory
        // specification wants a runtime folder that only its owner can enter, hence 0700.
        QDir().mkpath(runtime);
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
        QDir().mkpath(dir.path() + QStringLiteral("/home"));
    }
    void TearDown() override
    {
        // Copies still running are killed and waited for here, before the fixture's members are
        // destroyed and the temporary folder is deleted under them.
        for (auto& process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

    // Launches one more copy and leaves it running. The fixture keeps ownership, and the reference
    // stays good when later calls grow the vector, because the vector moves only the pointers and
    // not the QProcess objects.
    QProcess& start(bool underTest = false)
    {
        auto process = std::make_unique<QProcess>();
        // Starts from the test's own environment and then overrides the folders, so that settings,
        // data, cache and runtime files all land under the temporary folder instead of the user's
        // home.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString home = dir.path() + QStringLiteral("/home");
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
        environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Its start-up asks the rules and promotions hosts: nothing may leave the machine.
        environment.insert(QStringLiteral("TARNWICK_OFFLINE"), QStringLiteral("1"));
        // DBUS_SESSION_BUS_ADDRESS stays this test process's own: an address where no bus listens.
        environment.remove(QStringLiteral("XCTestConfigurationFilePath"));
        // An inherited value was removed just above, so only a copy started with underTest carries
        // the variable, whatever the test process itself was run with.
        if (underTest)
            environment.insert(QStringLiteral("XCTestConfigurationFilePath"), QString());
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(TARNWICK_EXECUTABLE), {});
        // An ASSERT cannot be used here, since it returns without a value and this method returns
        // a reference.
        EXPECT_TRUE(process->waitForStarted());
        processes.push_back(std::move(process));
        return *processes.back();
    }
    QString lockPath() const { return runtime + QStringLiteral("/Tarnwick/instance.lock"); }
    QString socketPath() const { return runtime + QStringLiteral("/Tarnwick/activate"); }

    // True once the process listens as the running copy: its pid is in the lock and the socket exists.
    bool waitUntilServing(QProcess& process, int ms = 60000)
    {
        // Polls every 50 ms. The pid has to match because a killed copy leaves its lock and socket
        // behind: checking only that they exist would accept the leftovers of the first copy as
        // proof that the third one serves.
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired() && process.state() == QProcess::Running) {
            QFile lock(lockPath());
            if (QFileInfo::exists(socketPath()) && lock.open(QIODevice::ReadOnly) &&
                lock.readLine().trimmed() == QByteArray::number(process.processId()))
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    // What a copy that did not come to serve was doing, for the failure's text: its state, what it wrote, the
    // lock and the socket, and where its threads stood if it still runs.
    std::string whyNotServing(QProcess& process)
    {
        // Reading standard error empties its buffer, so this belongs in a failure text only.
        // Streamed after an assertion it is evaluated just when that assertion fails, which also
        // keeps gdb out of passing runs. The exit code reads -1 unless the process has ended.
        QString text = QStringLiteral("state %1, exit code %2\nstderr: ")
                           .arg(int(process.state()))
                           .arg(process.state() == QProcess::NotRunning ? process.exitCode() : -1) +
                       QString::fromLocal8Bit(process.readAllStandardError());
        QFile lock(lockPath());
        text += QStringLiteral("\nlock: ") +
                (lock.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(lock.readAll()) : QStringLiteral("(none)"));
        text += QStringLiteral("\nsocket: ") +
                (QFileInfo::exists(socketPath()) ? QStringLiteral("there") : QStringLiteral("missing"));
        const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
        if (process.state() == QProcess::Running && !gdb.isEmpty()) {
            QProcess stacks;
            stacks.start(gdb, {QStringLiteral("-p"), QString::number(process.processId()), QStringLiteral("-batch"),
                               QStringLiteral("-nx"), QStringLiteral("-ex"), QStringLiteral("thread apply all bt 30")});
            // With its input closed, gdb meets end of file instead of waiting for an answer.
            stacks.closeWriteChannel();
            if (stacks.waitForFinished(60000))
                text += QStringLiteral("\n") + QString::fromLocal8Bit(stacks.readAll());
        }
        return text.toStdString();
    }
    // The offscreen platform says so on every raise of a window.
    static int raises(QByteArray& seen, QProcess& process)
    {
        // Each read takes away what it returns, so the text is gathered in the caller's buffer and
        // counted from the beginning. A message split between two reads is still found, and the
        // result is a running total, not the number of new raises.
        seen += process.readAllStandardError();
        return int(seen.count("does not support raise()"));
    }
    // Waits until the process raised its windows more than `than` times; how many it did by then.
    static int raisesBeyond(QByteArray& seen, QProcess& process, int than, int ms)
    {
        // Returns as soon as the total passes the given number: with than = 1 it ends at 2 or
        // more. On a timeout the total returned is normally still than or less, so callers compare
        // the result themselves.
        QDeadlineTimer deadline(ms);
        while (raises(seen, process) <= than && !deadline.hasExpired())
            process.waitForReadyRead(20);
        return raises(seen, process);
    }

    // Members are destroyed in reverse order, so the process objects go first and the folder is
    // removed last.
    QTemporaryDir dir;
    QString runtime;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(ShellProcessTest, ASecondCopyHandsOverAndAKilledFirstCopysLockAndSocketAreTakenOver)
{
    QProcess& first = start();
    ASSERT_TRUE(waitUntilServing(first)) << whyNotServing(first);
    QByteArray firstErr;
    // The window's first showing raises it once.
    raisesBeyond(firstErr, first, 0, 10000);
    // Allows a late raise up to 300 ms to arrive, so that it counts towards the starting total and
    // is not taken for the second copy's doing.
    first.waitForReadyRead(300);
    const int before = raises(firstErr, first);
    ASSERT_GE(before, 1);

    QProcess& second = start();
    ASSERT_TRUE(second.waitForFinished(5000)) << "the second copy leaves within 5 s";
    // Checked apart from the exit code, which means something only when the process ended by
    // itself and not by a crash.
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // If the total was 1 before, it has to be 2 now: 1 would mean the request never reached the
    // first copy, 3 that it raised the window twice.
    EXPECT_EQ(raisesBeyond(firstErr, first, before, 5000), before + 1) << "the first copy raised its window once";
    EXPECT_EQ(first.state(), QProcess::Running);

    ::kill(pid_t(first.processId()), SIGKILL);
    // SIGKILL cannot be caught, so the first copy had no chance to tidy up. Waiting makes sure it
    // is gone before the third one starts, and the next check confirms that a stale lock really is
    // there to be taken over.
    first.waitForFinished();
    EXPECT_TRUE(QFileInfo::exists(lockPath()));
    QProcess& third = start();
    EXPECT_TRUE(waitUntilServing(third)) << "a dead holder's lock and socket are taken over\n" << whyNotServing(third);
    // A fourth copy shows that the third took over the whole role: it too makes newcomers leave
    // with exit code 0.
    QProcess& fourth = start();
    ASSERT_TRUE(fourth.waitForFinished(5000));
    EXPECT_EQ(fourth.exitCode(), 0);
    EXPECT_EQ(third.state(), QProcess::Running);
}

TEST_F(ShellProcessTest, UnderATestRunTheSingleInstanceGuardStandsAside)
{
    QProcess& first = start();
    ASSERT_TRUE(waitUntilServing(first)) << whyNotServing(first);
    QProcess& tested = start(true);
    // The wait is meant to run out. It also returns false for a process that is not running at
    // all, so the state is checked as well.
    EXPECT_FALSE(tested.waitForFinished(3000)) << "a copy under test stays beside the running one";
    EXPECT_EQ(tested.state(), QProcess::Running);
    QFile lock(lockPath());
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    EXPECT_EQ(lock.readLine().trimmed(), QByteArray::number(first.processId())) << "the lock stays the first's";
}

// A settings file the program cannot use delays nothing: the window comes up on defaults, the file is set
// aside whole and the operation log says where it went.
TEST_F(ShellProcessTest, AHostileSettingsFileIsSetAsideAndLoggedAndTheWindowComesUp)
{
    const QString home = dir.path() + QStringLiteral("/home");
    // These paths follow the XDG folders that start() hands to the program.
    const QString folder = home + QStringLiteral("/.config/Tarnwick");
    const QString file = folder + QStringLiteral("/Tarnwick.conf");
    const QString log = home + QStringLiteral("/.local/share/Tarnwick/operation-log.jsonl");
    // Each entry puts one kind of unusable file at the settings path and returns whether that
    // worked, so a failed preparation is not mistaken for a failure of the program.
    const struct {
        const char* name;
        std::function<bool()> make;
    } cases[] = {
        {"2 GB sparse file",
         [&] {
             // 2LL << 30 is 2,147,483,648 bytes, one more than a 32-bit int can hold, hence the
             // LL. Only the length is set and no data is written.
             QFile f(file);
             return f.open(QIODevice::WriteOnly) && f.resize(2LL << 30);
         }},
        {"FIFO", [&] { return ::mkfifo(QFile::encodeName(file).constData(), 0600) == 0; }},
        {"link to /dev/zero", [&] { return ::symlink("/dev/zero", QFile::encodeName(file).constData()) == 0; }},
        {"garbage",
         [&] {
             QFile f(file);
             return f.open(QIODevice::WriteOnly) && f.write(QByteArray("\x89PNG\r\n\x1a\n\xff\xfe", 10)) == 10;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one home, so the previous case's set-aside file and log have to go, or
        // they would satisfy the checks below. Removing a folder that does not exist yet counts as
        // success, which covers the first round.
        ASSERT_TRUE(QDir(folder).removeRecursively() && QDir().mkpath(folder));
        QFile::remove(log);
        ASSERT_TRUE(c.make());
        QElapsedTimer started;
        started.start();
        QProcess& process = start();
        ASSERT_TRUE(waitUntilServing(process)) << whyNotServing(process);
        // The window's first showing raises it.
        QByteArray err;
        EXPECT_GE(raisesBeyond(err, process, 0, 20000), 1) << "the window came up";
        std::printf("[ figure ] %s: window up after %lld ms\n", c.name, static_cast<long long>(started.elapsed()));
        QStringList aside;
        QByteArray logged;
        QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            // QDir::System is needed because the FIFO and the link to a device are not regular
            // files, and QDir::Files alone would leave them out.
            aside = QDir(folder).entryList({QStringLiteral("Tarnwick.corrupt-*.conf")}, QDir::Files | QDir::System);
            QFile f(log);
            if (f.open(QIODevice::ReadOnly))
                logged = f.readAll();
            // File and log entry may appear at different moments, so polling goes on until both
            // are seen. On a timeout the last values read go to the checks below.
            if (aside.size() == 1 && logged.contains(QFile::encodeName(aside.first())))
                break;
            QThread::msleep(50);
        }
        // Has to stop the test, as first() below must not be called on an empty list.
        ASSERT_EQ(aside.size(), 1);
        EXPECT_TRUE(logged.contains("set aside as")) << logged.toStdString();
        EXPECT_TRUE(logged.contains(QFile::encodeName(aside.first()))) << logged.toStdString();
        // Ends this copy before the next round, which would otherwise find it serving and hand
        // over to it. Its lock stays behind, so the next copy has to take that over too.
        process.kill();
        process.waitForFinished();
    }
}

}  // namespace

namespace {

// --help and --version answer on standard output without a display and without opening anything.
TEST(CommandLine, HelpAndVersionAnswerWithoutADisplay)
{
    for (const auto& [argument, start] : {std::pair{"--help", QByteArray("usage: Tarnwick ")},
                                          std::pair{"--version", QByteArray("Tarnwick " TARNWICK_VERSION " (")}}) {
        QProcess run;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The platform variable goes as well: an inherited "offscreen" would let the program start
        // without a display and hide that it needs one.
        for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(display));
        run.setProcessEnvironment(environment);
        run.start(QStringLiteral(TARNWICK_EXECUTABLE), {QString::fromLatin1(argument)});
        ASSERT_TRUE(run.waitForFinished(30000)) << argument;
        EXPECT_EQ(run.exitCode(), 0) << argument;
        EXPECT_TRUE(run.readAllStandardOutput().startsWith(start)) << argument;
        // Even a single warning on standard error fails the test.
        EXPECT_EQ(run.readAllStandardError(), QByteArray()) << argument;
    }
}

// The launcher entry as the desktop's own validator reads it: no error, warning or hint.
TEST(DesktopEntry, TheValidatorHasNothingToSay)
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        GTEST_SKIP() << "desktop-file-validate is not installed";
    QProcess run;
    run.start(validator, {QStringLiteral(TARNWICK_BINARY_DIR "/packaging/Tarnwick.desktop")});
    ASSERT_TRUE(run.waitForFinished(30000));
    EXPECT_EQ(run.exitCode(), 0);
    // Both streams are compared with nothing, so a remark that leaves the exit code at 0 still
    // fails.
    EXPECT_EQ(run.readAllStandardOutput() + run.readAllStandardError(), QByteArray());
}

}  // namespace
