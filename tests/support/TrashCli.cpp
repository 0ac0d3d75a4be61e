#include "support/TrashCli.h"
#include "support/TestMounts.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace tarnwick::test {

QString trashTool(const QString& tool, const QString& home, const QStringList& args, const QByteArray& input,
                  const QString& workDir, const QString& dataHome)
{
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
    EXPECT_TRUE(process.waitForFinished(30000)) << tool.toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

QStringList trashListedOriginals(const QString& home, const QString& dataHome)
{
    QStringList originals;
    const QString below = home.endsWith(u'/') ? home : home + u'/';
    // Each line: date, time, original path.
    for (const QString& line :
         trashTool(QStringLiteral("trash-list"), home, {}, {}, {}, dataHome).split(u'\n', Qt::SkipEmptyParts)) {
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
    process.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid),
                                               QStringLiteral("--clear-groups"), QStringLiteral("trash-empty")});
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

}  // namespace tarnwick::test
