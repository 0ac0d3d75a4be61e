#include "platform/system/FolderUsers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// A proc tree of fixture processes: each with its status, working folder, executable and open files.
class FixtureProc {
public:
    struct Process {
        int pid;
        uid_t uid;
        QString exe;
        QString cwd;
        QStringList fds;
    };
    explicit FixtureProc(const QList<Process>& processes)
    {
        for (const Process& p : processes) {
            const QString base = root() + u'/' + QString::number(p.pid);
            QDir().mkpath(base + QStringLiteral("/fd"));
            QFile status(base + QStringLiteral("/status"));
            EXPECT_TRUE(status.open(QIODevice::WriteOnly));
            status.write(QStringLiteral("Name:\tx\nUid:\t%1\t%1\t%1\t%1\n").arg(p.uid).toUtf8());
            link(p.exe, base + QStringLiteral("/exe"));
            link(p.cwd, base + QStringLiteral("/cwd"));
            for (int i = 0; i < p.fds.size(); ++i)
                link(p.fds[i], base + QStringLiteral("/fd/%1").arg(i + 3));
        }
        QDir().mkpath(root() + QStringLiteral("/self"));
    }
    QString root() const { return dir_.path() + QStringLiteral("/proc"); }

private:
    static void link(const QString& to, const QString& at)
    {
        ASSERT_EQ(::symlink(QFile::encodeName(to).constData(), QFile::encodeName(at).constData()), 0);
    }
    QTemporaryDir dir_;
};

TEST(FolderUsers, OpenFilesAndWorkingFoldersInsideTheFolderOfTheUsersProcesses)
{
    QTemporaryDir home;
    const QString data = home.path() + QStringLiteral("/QQ");
    QDir().mkpath(data + QStringLiteral("/Msg"));
    QDir().mkpath(home.path() + QStringLiteral("/QQ2"));
    const uid_t me = 1000, other = 1001;
    FixtureProc proc({
        {100,
         me,
         QStringLiteral("/usr/bin/sqlite3"),
         QStringLiteral("/"),
         {QStringLiteral("/dev/null"), data + QStringLiteral("/Msg/chat.db")}},
        {101, me, QStringLiteral("/usr/bin/bash"), data + QStringLiteral("/Msg"), {}},
        {102,
         me,
         QStringLiteral("/usr/bin/tail"),
         QStringLiteral("/"),
         {data + QStringLiteral("/Msg/gone.log (deleted)")}},
        {103,
         me,
         QStringLiteral("/usr/bin/cat"),
         home.path() + QStringLiteral("/QQ2"),
         {home.path() + QStringLiteral("/QQ2/x")}},
        {104, other, QStringLiteral("/usr/bin/vim"), data, {data + QStringLiteral("/Msg/chat.db")}},
        {105, me, QStringLiteral("/usr/bin/tarnwick"), data, {data + QStringLiteral("/Msg/chat.db")}},
        {106, me, QStringLiteral("/usr/bin/ls"), QStringLiteral("/"), {data}},
    });
    const ProcFolderUsers users(proc.root(), me, 105);
    EXPECT_EQ(users.processesUsing(data), (QList<FolderUser>{{100, QStringLiteral("sqlite3")},
                                                             {101, QStringLiteral("bash")},
                                                             {102, QStringLiteral("tail")},
                                                             {106, QStringLiteral("ls")}}));
    // Reached through a link, the folder is the same folder.
    const QString viaLink = home.path() + QStringLiteral("/link");
    ASSERT_EQ(::symlink(QFile::encodeName(data).constData(), QFile::encodeName(viaLink).constData()), 0);
    EXPECT_EQ(users.processesUsing(viaLink).size(), 4);
    EXPECT_TRUE(users.processesUsing(home.path() + QStringLiteral("/missing")).isEmpty());
}

// The real /proc: a descriptor this process opens is not counted (the caller is never listed), one a child
// holds is.
TEST(FolderUsers, TheRealProcShowsAChildThatHoldsAFile)
{
    QTemporaryDir data;
    const QByteArray file = QFile::encodeName(data.path() + QStringLiteral("/held"));
    const int mine = ::open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(mine, 0);
    EXPECT_TRUE(FolderUsers::system().processesUsing(data.path()).isEmpty());
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(file.constData(), O_WRONLY | O_APPEND);
        (void)!::write(ready[1], fd >= 0 ? "1" : "0", 1);
        for (;;)
            ::pause();
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const auto users = ProcFolderUsers().processesUsing(data.path());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(mine);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(users.size(), 1);
    EXPECT_EQ(users.first().pid, child);
}

}  // namespace
}  // namespace tarnwick
