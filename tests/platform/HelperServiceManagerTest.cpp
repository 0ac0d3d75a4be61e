#include "platform/system/HelperServiceManager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

// A stand-in for systemctl: prints `out`, `err` and exits with `code`; records its arguments.
QString writeTool(const QString& folder, const QByteArray& out, const QByteArray& err, int code)
{
    const QString path = folder + QStringLiteral("/systemctl");
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n");
    if (!out.isEmpty())
        file.write("printf '" + out + "\\n'\n");
    if (!err.isEmpty())
        file.write("printf '" + err + "\\n' >&2\n");
    file.write("exit " + QByteArray::number(code) + "\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

int bindSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

}  // namespace

TEST(HelperServiceManager, SystemdBackendReadsIsEnabled)
{
    struct Case {
        QByteArray out;
        QByteArray err;
        int code;
        HelperServiceStatus expected;
    };
    const Case cases[] = {
        {"enabled", "", 0, HelperServiceStatus::enabled},
        {"enabled-runtime", "", 0, HelperServiceStatus::enabled},
        {"disabled", "", 1, HelperServiceStatus::notRegistered},
        {"masked", "", 1, HelperServiceStatus::notRegistered},
        {"static", "", 0, HelperServiceStatus::notRegistered},
        {"not-found", "", 1, HelperServiceStatus::notFound},
        {"", "Failed to get unit file state for pendrake-helper.socket: No such file or directory", 1,
         HelperServiceStatus::notFound},
        {"", "Failed to connect to bus", 1, HelperServiceStatus::notRegistered},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString tool = writeTool(dir.path(), c.out, c.err, c.code);
        SystemdHelperServiceManager manager({.systemctl = tool});
        EXPECT_EQ(manager.status(), c.expected) << c.out.constData() << c.err.constData();
        QFile args(dir.filePath(QStringLiteral("args")));
        ASSERT_TRUE(args.open(QIODevice::ReadOnly));
        EXPECT_EQ(args.readAll(), QByteArray("is-enabled\npendrake-helper.socket\n"));
    }
}

TEST(HelperServiceManager, SystemdBackendWithoutItsToolOrWithARelativePath)
{
    QTemporaryDir dir;
    EXPECT_EQ(SystemdHelperServiceManager({.systemctl = dir.filePath(QStringLiteral("missing"))}).status(),
              HelperServiceStatus::notFound);
    // A relative tool would be looked up through PATH; it is never run.
    const QString tool = writeTool(dir.path(), "enabled", "", 0);
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir.path());
    EXPECT_EQ(SystemdHelperServiceManager({.systemctl = QStringLiteral("systemctl")}).status(),
              HelperServiceStatus::notFound);
    QDir::setCurrent(previous);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("args"))));
    EXPECT_EQ(SystemdHelperServiceManager({.systemctl = tool}).status(), HelperServiceStatus::enabled);
}

TEST(HelperServiceManager, DirectBackendLooksAtTheSocketAndTheHelper)
{
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("helper.sock"));
    const QString helper = dir.filePath(QStringLiteral("pendrake-helper"));
    DirectHelperServiceManager manager({.socket = socket, .helper = helper});

    EXPECT_EQ(manager.status(), HelperServiceStatus::notFound);
    QFile file(helper);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_EQ(manager.status(), HelperServiceStatus::notRegistered);

    // A plain file where the socket belongs is not a running helper.
    QFile plain(socket);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    EXPECT_EQ(manager.status(), HelperServiceStatus::notRegistered);
    ASSERT_TRUE(QFile::remove(socket));

    const int fd = bindSocket(socket);
    EXPECT_EQ(manager.status(), ::geteuid() == 0 ? HelperServiceStatus::enabled : HelperServiceStatus::notRegistered);
    if (::geteuid() == 0) {
        // A socket someone else put there is not the root helper's.
        ASSERT_EQ(::lchown(QFile::encodeName(socket).constData(), 65534, 65534), 0);
        EXPECT_EQ(manager.status(), HelperServiceStatus::notRegistered);
    }
    ::close(fd);

    // A link to a root socket does not count either.
    ASSERT_TRUE(QFile::remove(socket));
    const QString real = dir.filePath(QStringLiteral("real.sock"));
    const int other = bindSocket(real);
    ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(socket).constData()), 0);
    EXPECT_EQ(manager.status(), HelperServiceStatus::notRegistered);
    ::close(other);
}

TEST(HelperServiceManager, BackendFollowsTheInitAndDefaultsAreTheInstalledOnes)
{
    EXPECT_NE(dynamic_cast<SystemdHelperServiceManager*>(HelperServiceManager::forMachine(true).get()), nullptr);
    auto direct = std::dynamic_pointer_cast<DirectHelperServiceManager>(HelperServiceManager::forMachine(false));
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->socketPath(), QStringLiteral("/run/com.hollisk.quorvane.authhelper.sock"));
    EXPECT_TRUE(direct->helperPath().endsWith(QStringLiteral("/tarnwick/pendrake-helper")));
    EXPECT_EQ(SystemdHelperServiceManager().tools().systemctl, QStringLiteral("/usr/bin/systemctl"));
    EXPECT_EQ(int(HelperServiceStatus::notRegistered), 0);
    EXPECT_EQ(int(HelperServiceStatus::enabled), 1);
    EXPECT_EQ(int(HelperServiceStatus::requiresApproval), 2);
    EXPECT_EQ(int(HelperServiceStatus::notFound), 3);
}
