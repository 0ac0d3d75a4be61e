#include "BuildConfig.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace {

// Real Tarnwick processes on the offscreen platform, sharing one runtime folder and one home.
class ShellProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        runtime = dir.path() + QStringLiteral("/run");
        QDir().mkpath(runtime);
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
        QDir().mkpath(dir.path() + QStringLiteral("/home"));
    }
    void TearDown() override
    {
        for (auto& process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished();
            }
        }
    }

    QProcess& start(bool underTest = false)
    {
        auto process = std::make_unique<QProcess>();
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
        if (underTest)
            environment.insert(QStringLiteral("XCTestConfigurationFilePath"), QString());
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(TARNWICK_EXECUTABLE), {});
        EXPECT_TRUE(process->waitForStarted());
        processes.push_back(std::move(process));
        return *processes.back();
    }
    QString lockPath() const { return runtime + QStringLiteral("/Tarnwick/instance.lock"); }
    QString socketPath() const { return runtime + QStringLiteral("/Tarnwick/activate"); }

    // True once the process listens as the running copy: its pid is in the lock and the socket exists.
    bool waitUntilServing(QProcess& process, int ms = 60000)
    {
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
    // The offscreen platform says so on every raise of a window.
    static int raises(QByteArray& seen, QProcess& process)
    {
        seen += process.readAllStandardError();
        return int(seen.count("does not support raise()"));
    }

    QTemporaryDir dir;
    QString runtime;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(ShellProcessTest, ASecondCopyHandsOverAndAKilledFirstCopysLockAndSocketAreTakenOver)
{
    QProcess& first = start();
    ASSERT_TRUE(waitUntilServing(first));
    QByteArray firstErr;
    // The window's first showing raises it once.
    QDeadlineTimer shown(10000);
    while (raises(firstErr, first) < 1 && !shown.hasExpired())
        first.waitForReadyRead(100);
    first.waitForReadyRead(300);
    const int before = raises(firstErr, first);
    ASSERT_GE(before, 1);

    QProcess& second = start();
    ASSERT_TRUE(second.waitForFinished(5000)) << "the second copy leaves within 5 s";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    QDeadlineTimer deadline(5000);
    while (raises(firstErr, first) == before && !deadline.hasExpired())
        first.waitForReadyRead(100);
    EXPECT_EQ(raises(firstErr, first), before + 1) << "the first copy raised its window once";
    EXPECT_EQ(first.state(), QProcess::Running);

    ::kill(pid_t(first.processId()), SIGKILL);
    first.waitForFinished();
    EXPECT_TRUE(QFileInfo::exists(lockPath()));
    QProcess& third = start();
    EXPECT_TRUE(waitUntilServing(third)) << "a dead holder's lock and socket are taken over";
    QProcess& fourth = start();
    ASSERT_TRUE(fourth.waitForFinished(5000));
    EXPECT_EQ(fourth.exitCode(), 0);
    EXPECT_EQ(third.state(), QProcess::Running);
}

TEST_F(ShellProcessTest, UnderATestRunTheSingleInstanceGuardStandsAside)
{
    QProcess& first = start();
    ASSERT_TRUE(waitUntilServing(first));
    QProcess& tested = start(true);
    EXPECT_FALSE(tested.waitForFinished(3000)) << "a copy under test stays beside the running one";
    EXPECT_EQ(tested.state(), QProcess::Running);
    QFile lock(lockPath());
    ASSERT_TRUE(lock.open(QIODevice::ReadOnly));
    EXPECT_EQ(lock.readLine().trimmed(), QByteArray::number(first.processId())) << "the lock stays the first's";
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
        for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(display));
        run.setProcessEnvironment(environment);
        run.start(QStringLiteral(TARNWICK_EXECUTABLE), {QString::fromLatin1(argument)});
        ASSERT_TRUE(run.waitForFinished(30000)) << argument;
        EXPECT_EQ(run.exitCode(), 0) << argument;
        EXPECT_TRUE(run.readAllStandardOutput().startsWith(start)) << argument;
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
    EXPECT_EQ(run.readAllStandardOutput() + run.readAllStandardError(), QByteArray());
}

}  // namespace
