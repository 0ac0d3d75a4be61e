/*
 * Runs the installed helper as a child process, once for each row of a table, and compares its
 * exit status and the start of both output streams with the row. The environment is set anew for
 * each run, and the system socket is looked at before the first run and after the last.
 */
#include "BuildConfig.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

// The installed helper started by hand: it answers --help and --version, and without the socket of its
// service manager it refuses to start rather than bind the system socket itself.
TEST(HelperCommandLine, AnswersHelpAndVersionAndRefusesToStartWithoutItsSocket)
{
    const QString socket = QStringLiteral("/run/com.hollisk.quorvane.authhelper.sock");
    // A machine with the helper in service may have this socket already, so the test asks only
    // that nothing changed.
    const bool socketWasThere = QFileInfo::exists(socket);
    struct Case {
        const char* name;
        QStringList arguments;
        bool listenFds;
        int status;
        // In both output fields an empty value means that the stream must stay empty, not that
        // anything goes.
        QByteArray standardOutput;  // what it starts with
        QByteArray standardError;
    };
    const Case cases[] = {
        {"help", {"--help"}, false, 0, "usage: pendrake-helper", ""},
        {"version", {"--version"}, false, 0, "pendrake-helper " TARNWICK_VERSION " (", ""},
        {"no socket", {}, false, 2, "", "usage: pendrake-helper"},
        {"an argument the installed helper takes none of",
         {"unix:path=/tmp/bus"},
         true,
         2,
         "",
         "usage: pendrake-helper"},
        {"unknown option", {"--foreground"}, false, 2, "", "usage: pendrake-helper"},
    };
    for (const Case& c : cases) {
        QProcess helper;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Values inherited from whatever started the tests would otherwise decide the outcome;
        // only a row with `listenFds` gets LISTEN_FDS back.
        environment.remove(QStringLiteral("LISTEN_FDS"));
        environment.remove(QStringLiteral("LISTEN_PID"));
        if (c.listenFds)
            environment.insert(QStringLiteral("LISTEN_FDS"), QStringLiteral("1"));
        helper.setProcessEnvironment(environment);
        helper.start(QStringLiteral(TARNWICK_INSTALLED_HELPER), c.arguments);
        if (!helper.waitForFinished(10000)) {
            helper.kill();
            // Waits for the killed child to end before its QProcess is destroyed; the remaining
            // rows still run.
            helper.waitForFinished();
            ADD_FAILURE() << c.name << ": still running";
            continue;
        }
        EXPECT_EQ(helper.exitStatus(), QProcess::NormalExit) << c.name;
        EXPECT_EQ(helper.exitCode(), c.status) << c.name;
        const QByteArray out = helper.readAllStandardOutput();
        const QByteArray err = helper.readAllStandardError();
        EXPECT_TRUE(c.standardOutput.isEmpty() ? out.isEmpty() : out.startsWith(c.standardOutput))
            << c.name << out.constData();
        EXPECT_TRUE(c.standardError.isEmpty() ? err.isEmpty() : err.startsWith(c.standardError))
            << c.name << err.constData();
    }
    EXPECT_EQ(QFileInfo::exists(socket), socketWasThere) << "the system socket was bound";
}

}  // namespace
