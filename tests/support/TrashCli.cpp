#include "support/TrashCli.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace tarnwick::test {

QString trashTool(const QString& tool, const QString& home, const QStringList& args, const QByteArray& input,
                  const QString& workDir)
{
    QProcess process;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.remove(QStringLiteral("XDG_DATA_HOME"));
    process.setProcessEnvironment(env);
    if (!workDir.isEmpty())
        process.setWorkingDirectory(workDir);
    process.start(tool, args);
    process.write(input);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(30000)) << tool.toStdString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

QStringList trashListedOriginals(const QString& home)
{
    QStringList originals;
    // Each line: date, time, original path.
    for (const QString& line : trashTool(QStringLiteral("trash-list"), home).split(u'\n', Qt::SkipEmptyParts))
        originals << line.section(u' ', 2);
    originals.sort();
    return originals;
}

}  // namespace tarnwick::test
