/*
 * Runs small shell scripts through ChildProcess::run and checks what comes back: output, exit
 * status or signal, and the truncated and timed-out flags. The fixture writes each script into a
 * temporary folder. The later tests deal with output pipes that stay open or fill up, where a
 * careless reader would hang, so two of them also measure the elapsed time.
 */
#include "platform/system/ChildProcess.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <unistd.h>

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

class ChildProcessTest : public ::testing::Test {
protected:
    QTemporaryDir temp;

    // The file is closed before it is made executable and run, because Linux refuses to execute a
    // file that is still open for writing.
    QString script(const QString& name, const QByteArray& body)
    {
        const QString path = temp.path() + u'/' + name;
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + body);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
};

TEST_F(ChildProcessTest, RunsWithArgumentsEnvironmentAndNoInput)
{
    // printf repeats its format for each argument, so the bars show where one ends: "a b|",
    // "$(x)|", then "set|" for MARK and a bare "|" for the HOME that was not passed on. cat would
    // wait forever if its input were not at an end.
    const QString tool = script("tool", "printf '%s|' \"$@\"; printf '%s|' \"$MARK\" \"$HOME\"; cat; echo err >&2\n");
    ChildProcess::Options options;
    options.environment = {QStringLiteral("MARK=set")};
    const auto run = ChildProcess::run(tool, {QStringLiteral("a b"), QStringLiteral("$(x)")}, options);
    ASSERT_TRUE(run);
    // Arguments arrive unsplit and unexpanded, only the given environment exists, stdin is empty,
    // stderr is dropped.
    EXPECT_EQ(run->output, QByteArray("a b|$(x)|set||"));
    EXPECT_EQ(run->exitStatus, 0);
    EXPECT_FALSE(run->timedOut);

    options.stderrMode = ChildProcess::Stderr::IntoOutput;
    const auto merged = ChildProcess::run(script("err", "echo err >&2; exit 3\n"), {}, options);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->output, QByteArray("err\n"));
    EXPECT_EQ(merged->exitStatus, 3);
}

TEST_F(ChildProcessTest, RefusesRelativeAndMissingPrograms)
{
    // Failures to start are errno values. A bare name is refused outright with EINVAL instead of
    // being looked up in PATH.
    EXPECT_EQ(ChildProcess::run(QStringLiteral("sh"), {}).error(), EINVAL);
    EXPECT_EQ(ChildProcess::run(temp.path() + QStringLiteral("/absent"), {}).error(), ENOENT);
}

TEST_F(ChildProcessTest, CapsOutputButReadsToTheEnd)
{
    ChildProcess::Options options;
    options.maxOutputBytes = 1000;
    // 2 MB would block a writer whose pipe is not drained.
    const auto run =
        ChildProcess::run(script("flood", "head -c 2000000 /dev/zero; echo done >&2; exit 7\n"), {}, options);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->output.size(), 1000);
    EXPECT_TRUE(run->outputTruncated);
    // Status 7 comes from the script's last command, so the script got past the 2,000,000 bytes
    // even though just 1000 were kept.
    EXPECT_EQ(run->exitStatus, 7);
}

TEST_F(ChildProcessTest, TimeOutKillsTheGroupAndKeepsWhatWasWritten)
{
    // The child and a grandchild that holds the pipe; both must go.
    const QString pidFile = temp.path() + QStringLiteral("/grandchild");
    // The background sleep inherits the output pipe, and wait keeps the shell alive until the
    // time-out. $! records the sleep's process id for the check below.
    const QString tool = script("hang", "printf partial; sleep 100 & echo $! > '" + pidFile.toUtf8() + "'; wait\n");
    ChildProcess::Options options;
    options.timeout = 300ms;
    QElapsedTimer clock;
    clock.start();
    const auto run = ChildProcess::run(tool, {}, options);
    ASSERT_TRUE(run);
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(run->timedOut);
    EXPECT_EQ(run->signal, SIGKILL);
    EXPECT_EQ(run->output, QByteArray("partial"));
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const int grandchild = file.readAll().trimmed().toInt();
    // Unreadable text would turn into 0, and kill(0, 0) asks about the test's own process group,
    // which exists.
    ASSERT_GT(grandchild, 0);
    // Gone once its new parent has reaped it.
    QElapsedTimer reaped;
    reaped.start();
    // Signal 0 merely asks whether the process exists. A killed process still counts as existing
    // until it is reaped, so the loop asks every 10 ms for up to two seconds.
    while (::kill(grandchild, 0) == 0 && reaped.elapsed() < 2000)
        ::usleep(10'000);
    EXPECT_NE(::kill(grandchild, 0), 0);
}

TEST_F(ChildProcessTest, DescendantHoldingOutputIsWaitedForAtMostASecond)
{
    // setsid leaves the group, so only the one-second limit ends the read.
    const QString tool = script("detach", "printf out; setsid sleep 5 </dev/null & exit 0\n");
    QElapsedTimer clock;
    clock.start();
    const auto run = ChildProcess::run(tool, {});
    ASSERT_TRUE(run);
    // The shell exits at once but the sleep keeps the pipe open for five seconds, so finishing
    // below three shows that the read was cut short.
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_EQ(run->exitStatus, 0);
    // Giving up on the pipe after a normal exit is not a time-out, and the exit status and the
    // output read so far are kept.
    EXPECT_FALSE(run->timedOut);
    EXPECT_EQ(run->output, QByteArray("out"));
}

}  // namespace
