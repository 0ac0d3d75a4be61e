#include "ipc/IpcFraming.h"
#include "ipc/IpcPeerPin.h"
#include "ipc/IpcSocketAddress.h"
#include "platform/fs/FileIdentity.h"
#include "support/HelperHarness.h"
#include "support/LoopDisk.h"
#include "support/SystemFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace std::chrono_literals;

namespace {

const QByteArray kClient = TARNWICK_ITEST_CLIENT;
const QString kAction = QStringLiteral("com.hollisk.quorvane.authhelper.manage");

std::optional<struct stat> lstatPath(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

// The arguments naming one item to trash, with its identity as it is now, as the scan takes it.
QList<QByteArray> item(const QString& path)
{
    const auto identity = fileIdentityOfPath(path);
    EXPECT_TRUE(identity) << path.toStdString();
    const FileIdentity seen = identity.value_or(FileIdentity{});
    return {QFile::encodeName(path), QByteArray::number(qint64(seen.device)), QByteArray::number(quint64(seen.inode)),
            identity ? identityStampText(seen).toLatin1() : QByteArray("-")};
}

QStringList linesStarting(const QString& output, const QString& prefix)
{
    QStringList out;
    for (const QString& line : output.split(u'\n'))
        if (line.startsWith(prefix))
            out << line;
    return out;
}

class HelperClientEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto missing = HelperHarness::missingPrerequisite())
            GTEST_SKIP() << missing->toStdString();
        auto harness =
            HelperHarness::start(QStringLiteral(TARNWICK_ITEST_HELPER), QStringLiteral(TARNWICK_POLKIT_POLICY));
        ASSERT_TRUE(harness) << harness.error().toStdString();
        h = std::move(*harness);
    }

    HelperHarness::Run client(QList<QByteArray> arguments, const QByteArray& program = kClient)
    {
        arguments.prepend(QFile::encodeName(h->socketPath()));
        return h->runAsUser(program, arguments);
    }

    QString trashFiles() const { return h->home() + QStringLiteral("/.local/share/Trash/files"); }

    std::unique_ptr<HelperHarness> h;
};

TEST_F(HelperClientEndToEnd, servesTheClientAsTheUserIntoTheUsersOwnTrash)
{
    // Without a helper there is no version.
    EXPECT_EQ(client({"version"}).output.toStdString(), "version none");

    ASSERT_TRUE(h->listen());
    ASSERT_TRUE(h->startActivator());
    EXPECT_EQ(client({"version"}).output.toStdString(), "version 2");

    // A new account has no ~/.local/share.
    ASSERT_FALSE(QFileInfo::exists(h->home() + "/.local"));
    // Not yet granted: polkit refuses (no agent can ask for a password), and that is each item's failure,
    // answered once and not retried.
    const QString guarded = h->makeRootLog("-guarded");
    QList<QByteArray> refusedArguments{"trash"};
    refusedArguments << item(guarded);
    EXPECT_EQ(client(refusedArguments).output.toStdString(),
              "failure " + guarded.toStdString() + "\tnot authorized\ndone 1 failed");
    EXPECT_TRUE(lstatPath(guarded));
    ASSERT_TRUE(h->grantUser(kAction));

    // The client made the Trash chain that a new account lacks; the helper fills it.
    const QString log = h->makeRootLog("");
    const QString changed = h->makeRootLog("-changed");
    QList<QByteArray> arguments{"trash"};
    arguments << item(log) << item(changed);
    // Replaced after its payload was made (the new file exists before the old one goes, so its inode differs).
    {
        QFile replacement(changed + ".new");
        ASSERT_TRUE(replacement.open(QIODevice::WriteOnly));
        replacement.write("other");
    }
    ASSERT_EQ(::rename(QFile::encodeName(changed + ".new").constData(), QFile::encodeName(changed).constData()), 0);
    const HelperHarness::Run trashed = client(arguments);
    EXPECT_EQ(trashed.output.toStdString(), "failure " + changed.toStdString() + "\tfile changed\ndone 1 failed");
    const QString landed = trashFiles() + "/" + QFileInfo(log).fileName();
    h->removeLater(landed);
    const auto moved = lstatPath(landed);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->st_uid, h->uid());
    EXPECT_FALSE(lstatPath(log));
    EXPECT_TRUE(lstatPath(changed));
    for (const char* folder : {"/.local", "/.local/share", "/.local/share/Trash"}) {
        const auto st = lstatPath(h->home() + folder);
        ASSERT_TRUE(st) << folder;
        EXPECT_EQ(st->st_uid, h->uid()) << folder;
        EXPECT_EQ(st->st_mode & 0777, 0700u) << folder;
    }
    const auto listed = h->runAsUser(QFile::encodeName(QStandardPaths::findExecutable("trash-list")), {});
    EXPECT_TRUE(listed.output.contains(" " + log)) << listed.output.toStdString();

    // Snapshots do not exist here: every name is not found.
    const QString snapshot = QStringLiteral("com.apple.TimeMachine.2024-01-01-120000.local");
    EXPECT_EQ(client({"snapshots", snapshot.toUtf8()}).output,
              "deleted \nfailure " + snapshot + "\tsnapshot not found");

    // The same program at another path is a client the helper does not serve: every item gets the error.
    const QString copy = h->base() + "/other-client";
    ASSERT_TRUE(QFile::copy(QFile::decodeName(kClient), copy));
    ::chmod(QFile::encodeName(copy).constData(), 0755);
    const QString other = h->makeRootLog("-other");
    QList<QByteArray> strangerArguments{"trash", "--pause=10"};
    strangerArguments << item(other) << item(changed);
    const HelperHarness::Run stranger = client(strangerArguments, QFile::encodeName(copy));
    EXPECT_EQ(linesStarting(stranger.output, "attempt-error "),
              (QStringList{"attempt-error 4099", "attempt-error 4099"}));
    EXPECT_EQ(linesStarting(stranger.output, "repair"), QStringList{"repair"});
    const QStringList failures = linesStarting(stranger.output, "failure ");
    ASSERT_EQ(failures.size(), 2) << stranger.output.toStdString();
    EXPECT_TRUE(failures[0].startsWith("failure " + other + "\t"));
    EXPECT_TRUE(failures[1].startsWith("failure " + changed + "\t"));
    EXPECT_EQ(failures[0].section(u'\t', 1), failures[1].section(u'\t', 1));
    EXPECT_TRUE(lstatPath(other));
}

TEST_F(HelperClientEndToEnd, aSocketThatAppearsAfterTheFirstAttemptIsReachedByTheRetry)
{
    ASSERT_TRUE(h->grantUser(kAction));
    const QString log = h->makeRootLog("-late");
    QList<QByteArray> arguments{QFile::encodeName(h->socketPath()), "trash", "--pause=3000"};
    arguments << item(log);
    auto running = h->startAsUser(kClient, arguments);
    ASSERT_TRUE(running);
    // The first attempt finds no socket; the helper's socket comes up during the pause.
    const auto retry = running->waitForLine("log system helper.xpc.retry ", 20s);
    ASSERT_TRUE(retry);
    ASSERT_TRUE(h->listen());
    ASSERT_TRUE(h->startActivator());
    const HelperHarness::Run run = running->finish(60s);
    EXPECT_EQ(run.status, 0) << run.output.toStdString();
    EXPECT_EQ(linesStarting(run.output, "attempt-error "), QStringList{"attempt-error 4099"});
    EXPECT_EQ(linesStarting(run.output, "log system helper.xpc.retry ").size(), 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.endsWith("done 0 failed")) << run.output.toStdString();
    h->removeLater(trashFiles() + "/" + QFileInfo(log).fileName());
    EXPECT_TRUE(lstatPath(trashFiles() + "/" + QFileInfo(log).fileName()));
}

TEST_F(HelperClientEndToEnd, aRootListenerThatDropsTheRequestIsRetried)
{
    // Stands in for a helper that exits while a request is on its way: it reads the request and hangs up;
    // the next connection is answered.
    const QString path = h->base() + "/run/dropping.sock";
    const auto listening = listenUnixSocket(path, 4);
    ASSERT_TRUE(listening);
    ::chmod(QFile::encodeName(path).constData(), 0666);
    const int listenFd = *listening;
    std::thread server([listenFd] {
        for (int connection = 0; connection < 2; ++connection) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            (void)receiveIpcClientPin(fd, std::chrono::steady_clock::now() + 5s);
            IpcFraming::write(fd, QJsonObject{{"hello", 1}});
            const auto request = IpcFraming::read(fd);
            if (connection == 1 && request)
                IpcFraming::write(fd, QJsonObject{{"id", request->value("id")}, {"reply", QJsonObject{}}});
            // Wait for the client to hang up before closing, so the reply is read first.
            if (connection == 1)
                (void)IpcFraming::read(fd);
            ::close(fd);
        }
    });
    const QString log = h->makeRootLog("-dropped");
    QList<QByteArray> arguments{QFile::encodeName(path), "trash", "--pause=10"};
    arguments << item(log);
    const HelperHarness::Run run = h->runAsUser(kClient, arguments);
    server.join();
    ::close(listenFd);
    EXPECT_EQ(linesStarting(run.output, "attempt-error "), QStringList{"attempt-error 4097"})
        << run.output.toStdString();
    EXPECT_EQ(linesStarting(run.output, "log system helper.xpc.retry ").size(), 1);
    EXPECT_TRUE(run.output.endsWith("done 0 failed")) << run.output.toStdString();
}

TEST_F(HelperClientEndToEnd, aLogWrittenAnewUnderTheSameInodeNumberIsNotMoved)
{
    // A root log on ext4 of its own, in a place the helper's allowlist takes logs from at any depth.
    const QString folder = "/Library/Logs/tarnwick-itest-" + h->tag();
    SystemFolders system;  // /Library is shared with other tests: made and removed in turn
    struct RemovedAfter {
        QString folder;
        ~RemovedAfter() { ::rmdir(QFile::encodeName(folder).constData()); }
    } removedAfter{folder};  // once the disk is gone from it
    QString whyNot;
    auto disk = LoopDisk::create(&whyNot);
    if (!disk)
        GTEST_SKIP() << whyNot.toStdString();
    ASSERT_TRUE(system.make("/Library/Logs"));
    ASSERT_TRUE(disk->unmount());
    ASSERT_TRUE(disk->mountAgain(folder));
    const QString log = folder + "/app.log";
    const auto writeLog = [&](const QByteArray& text) {
        const int fd = ::open(QFile::encodeName(log).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.constData(), size_t(text.size())), text.size());
        ::close(fd);
    };
    writeLog("seen by the scan\n");
    QList<QByteArray> arguments{"trash"};
    arguments << item(log);
    const auto scanned = lstatPath(log);
    // Deleted and written anew after the scan: ext4 gives the new file the freed inode number.
    ASSERT_EQ(::unlink(QFile::encodeName(log).constData()), 0);
    writeLog("written after the scan\n");
    const auto rewritten = lstatPath(log);
    ASSERT_TRUE(scanned && rewritten);
    ASSERT_EQ(rewritten->st_ino, scanned->st_ino) << "the inode number was not reused";
    ASSERT_EQ(rewritten->st_dev, scanned->st_dev);

    ASSERT_TRUE(h->listen());
    ASSERT_TRUE(h->startActivator());
    ASSERT_TRUE(h->grantUser(kAction));
    const HelperHarness::Run run = client(arguments);

    EXPECT_EQ(run.output.toStdString(), "failure " + log.toStdString() + "\tfile changed\ndone 1 failed");
    const auto left = lstatPath(log);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->st_uid, 0u);
    QFile kept(log);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), "written after the scan\n");
    EXPECT_FALSE(lstatPath(trashFiles() + "/app.log"));
}

}  // namespace
