#include "platform/system/HelperServiceManager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

void writeScript(const QString& path, const QByteArray& body)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Stand-ins for pkexec and systemctl that record their argument vectors, one argument a line. The pkexec
// stand-in either refuses with pkexec's own words and status or runs the program it was given.
struct FixtureTools {
    QTemporaryDir dir;
    SystemdHelperServiceManager::Tools tools;

    explicit FixtureTools(int pkexecStatus, int systemctlStatus = 0)
    {
        tools.pkexec = dir.filePath("pkexec");
        tools.systemctl = dir.filePath("systemctl");
        QByteArray pkexec = "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/pkexec.args\"\n";
        if (pkexecStatus != 0)
            pkexec += "echo 'Error executing command as another user: Not authorized' >&2\n"
                      "echo '' >&2\necho 'This incident has been reported.' >&2\nexit " +
                      QByteArray::number(pkexecStatus) + "\n";
        else
            pkexec += "exec \"$@\"\n";
        writeScript(tools.pkexec, pkexec);
        QByteArray systemctl = "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/systemctl.args\"\n";
        if (systemctlStatus != 0)
            systemctl += "echo 'Failed to enable unit: Unit file pendrake-helper.socket does not exist.' >&2\n";
        systemctl += "exit " + QByteArray::number(systemctlStatus) + "\n";
        writeScript(tools.systemctl, systemctl);
    }

    QByteArray args(const char* tool) const
    {
        QFile file(dir.filePath(QString::fromLatin1(tool) + ".args"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(not run)");
    }
};

const QByteArray kRefusal =
    "Error executing command as another user: Not authorized\n\nThis incident has been reported.";

}  // namespace

TEST(HelperServiceRegistration, systemdBackendEnablesAndDisablesTheSocketUnitThroughPkexec)
{
    FixtureTools f(0);
    SystemdHelperServiceManager manager(f.tools);
    const QByteArray pkexecArgs = (f.tools.systemctl + "\nenable\n--now\npendrake-helper.socket\n").toUtf8();

    ASSERT_TRUE(manager.registerService());
    EXPECT_EQ(f.args("pkexec"), pkexecArgs);
    EXPECT_EQ(f.args("systemctl"), QByteArray("enable\n--now\npendrake-helper.socket\n"));

    ASSERT_TRUE(manager.unregisterSync());
    EXPECT_EQ(f.args("systemctl"), QByteArray("disable\n--now\npendrake-helper.socket\n"));

    QFile::remove(f.dir.filePath("systemctl.args"));
    std::promise<std::optional<HelperServiceError>> answered;
    manager.unregister([&](std::optional<HelperServiceError> error) { answered.set_value(error); });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), std::nullopt);
    EXPECT_EQ(f.args("systemctl"), QByteArray("disable\n--now\npendrake-helper.socket\n"));
}

TEST(HelperServiceRegistration, systemdBackendReportsWhyItFailed)
{
    struct Case {
        const char* name;
        int pkexecStatus;
        int systemctlStatus;
        QString error;
    };
    const Case cases[] = {
        {"the prompt was dismissed", 126, 0, QString::fromUtf8(kRefusal)},
        {"no polkit agent or not authorised", 127, 0, QString::fromUtf8(kRefusal)},
        {"systemctl itself failed", 0, 1,
         QStringLiteral("Failed to enable unit: Unit file pendrake-helper.socket does not exist.")},
    };
    for (const Case& c : cases) {
        FixtureTools f(c.pkexecStatus, c.systemctlStatus);
        SystemdHelperServiceManager manager(f.tools);
        const auto registered = manager.registerService();
        ASSERT_FALSE(registered) << c.name;
        EXPECT_EQ(registered.error(), HelperServiceError::refused(c.error)) << c.name;
        const auto unregistered = manager.unregisterSync();
        ASSERT_FALSE(unregistered) << c.name;
        EXPECT_EQ(unregistered.error(), HelperServiceError::refused(c.error)) << c.name;
        EXPECT_EQ(f.args("systemctl"),
                  c.pkexecStatus ? QByteArray("(not run)") : QByteArray("disable\n--now\npendrake-helper.socket\n"))
            << c.name;
    }

    // A pkexec that cannot be started, and relative tool paths, which are never run.
    QTemporaryDir dir;
    SystemdHelperServiceManager missing({.pkexec = dir.filePath("pkexec")});
    const auto notStarted = missing.registerService();
    ASSERT_FALSE(notStarted);
    EXPECT_EQ(notStarted.error().code, HelperServiceError::Code::notStarted);
    EXPECT_TRUE(notStarted.error().text.startsWith("cannot start " + dir.filePath("pkexec")))
        << notStarted.error().text.toStdString();
    SystemdHelperServiceManager relative({.systemctl = "systemctl", .pkexec = "pkexec"});
    for (const auto& refused : {relative.registerService(), relative.openApprovalSettings()}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, HelperServiceError::Code::badTools);
    }
}

TEST(HelperServiceRegistration, approvalStartsTheEnablePromptWithoutWaiting)
{
    FixtureTools f(0);
    SystemdHelperServiceManager manager(f.tools);
    ASSERT_TRUE(manager.openApprovalSettings());
    for (int i = 0; i < 500 && f.args("systemctl") == "(not run)"; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.args("systemctl"), QByteArray("enable\n--now\npendrake-helper.socket\n"));
}

TEST(HelperServiceRegistration, directBackendHasNoServiceManagerToAsk)
{
    DirectHelperServiceManager manager;
    const HelperServiceError none{HelperServiceError::Code::noServiceManager,
                                  DirectHelperServiceManager::kNoServiceManager};
    EXPECT_EQ(manager.registerService(), std::unexpected(none));
    EXPECT_EQ(manager.unregisterSync(), std::unexpected(none));
    EXPECT_EQ(manager.openApprovalSettings(), std::unexpected(none));
    std::optional<HelperServiceError> answer;
    manager.unregister([&](std::optional<HelperServiceError> error) { answer = error; });
    EXPECT_EQ(answer, none);
}
