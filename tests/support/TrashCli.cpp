#include "support/TrashCli.h"
#include "support/TestMounts.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarnwick::test {

namespace {

struct ToolRun {
    bool finished = false;
    int exitCode = -1;
    QString out;
    QString err;
};

// The trash tools of all tests on the machine take turns: each reads every mounted volume's records, and
// fusefat, while two processes open one record at once, now and then hands one of them bytes that are not
// the record's. The lock is on trash-list's own file, so nothing is made for it.
class ToolTurn {
public:
    ToolTurn()
        : fd_(::open(QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("trash-list"))).constData(),
                     O_RDONLY | O_CLOEXEC))
    {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~ToolTurn()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ToolTurn(const ToolTurn&) = delete;
    ToolTurn& operator=(const ToolTurn&) = delete;

private:
    int fd_;
};

ToolRun runTrashTool(const QString& tool, const QString& home, const QStringList& args, const QByteArray& input,
                     const QString& workDir, const QString& dataHome)
{
    const ToolTurn turn;
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    if (!dataHome.isEmpty())
        env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    process.setProcessEnvironment(env);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(tool, args);
    process.write(input);
    process.closeWriteChannel();
    ToolRun run;
    run.finished = process.waitForFinished(30000);
    run.exitCode = run.finished && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

// The trash tools read every mounted volume, and a volume of a test beside this one can go while they look:
// a failed run is tried again, up to three runs in all. A tool that may change a Trash (`onlyReads` false)
// is run again only when it failed before writing anything, so nothing it did is done twice. One that only
// reads is run again also when it complained of a record and went on (one read while the test that owns it
// changed it).
ToolRun runRetried(const QString& tool, const QString& home, const QStringList& args, const QByteArray& input,
                   const QString& workDir, const QString& dataHome, bool onlyReads)
{
    ToolRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        run = runTrashTool(tool, home, args, input, workDir, dataHome);
        if ((run.exitCode == 0 && (!onlyReads || run.err.isEmpty())) ||
            (!onlyReads && (!run.finished || !run.out.isEmpty())))
            break;
    }
    return run;
}

}  // namespace

QString trashTool(const QString& tool, const QString& home, const QStringList& args, const QByteArray& input,
                  const QString& workDir, const QString& dataHome)
{
    // trash-list only reads, so a run that complained of a record (it still exits 0) can be run again.
    const bool onlyReads = tool == QLatin1String("trash-list");
    const ToolRun run = runRetried(tool, home, args, input, workDir, dataHome, onlyReads);
    EXPECT_TRUE(run.finished) << tool.toStdString();
    if ((run.exitCode != 0 || onlyReads) && !run.err.isEmpty())
        std::fprintf(stderr, "%s: %s\n", qPrintable(tool), qPrintable(run.err.trimmed()));
    return run.out;
}

QStringList trashListedOriginals(const QString& home, const QString& dataHome)
{
    QStringList originals;
    const QString below = home.endsWith(u'/') ? home : home + u'/';
    // Each line: date, time, original path.
    const ToolRun run = runRetried(QStringLiteral("trash-list"), home, {}, {}, {}, dataHome, true);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    for (const QString& line : run.out.split(u'\n', Qt::SkipEmptyParts)) {
        const QString original = line.section(u' ', 2);
        if (original.startsWith(below))
            originals << original;
    }
    originals.sort();
    return originals;
}

bool emptyTrashAsOwnUser(const QString& home)
{
    constexpr const char* uid = "61234";
    makeWayPassable(QFileInfo(home).absolutePath());
    if (QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("%1:%1").arg(uid), home}) != 0)
        return false;
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    process.setProcessEnvironment(env);
    const ToolTurn turn;
    process.start(QStringLiteral("setpriv"),
                  {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                   QStringLiteral("--clear-groups"), QStringLiteral("trash-empty")});
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

}  // namespace tarnwick::test
