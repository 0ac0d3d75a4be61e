#include "platform/HelperServiceManager.h"

#include "platform/Workers.h"

#include <QFile>
#include <QProcess>

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#ifndef TARNWICK_HELPER_EXECUTABLE
#define TARNWICK_HELPER_EXECUTABLE "/usr/local/libexec/tarnwick/pendrake-helper"
#endif

namespace tarnwick {

namespace {
constexpr char kHelperSocket[] = "/run/com.hollisk.quorvane.authhelper.sock";
}

std::shared_ptr<HelperServiceManager> HelperServiceManager::forMachine(bool systemdBooted)
{
    if (systemdBooted)
        return std::make_shared<SystemdHelperServiceManager>();
    return std::make_shared<DirectHelperServiceManager>();
}

std::shared_ptr<HelperServiceManager> HelperServiceManager::system()
{
    return forMachine(sd_booted() > 0);
}

HelperServiceStatus SystemdHelperServiceManager::statusFromOutput(const QByteArray& standardOutput,
                                                                  const QByteArray& standardError)
{
    const QByteArray state = standardOutput.trimmed().split('\n').value(0).trimmed();
    if (state == "enabled" || state == "enabled-runtime")
        return HelperServiceStatus::enabled;
    if (state == "not-found")
        return HelperServiceStatus::notFound;
    // Older systemctl prints nothing and complains on stderr about a unit it does not know.
    if (state.isEmpty() && (standardError.contains("No such file") || standardError.contains("not found") ||
                            standardError.contains("does not exist")))
        return HelperServiceStatus::notFound;
    return HelperServiceStatus::notRegistered;
}

HelperServiceStatus SystemdHelperServiceManager::status() const
{
    if (!tools_.systemctl.startsWith(u'/'))
        return HelperServiceStatus::notFound;
    QProcess process;
    process.setProgram(tools_.systemctl);
    process.setArguments({QStringLiteral("is-enabled"), tools_.unit});
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(int(tools_.timeout.count())))
        return HelperServiceStatus::notFound;
    if (!process.waitForFinished(int(tools_.timeout.count()))) {
        process.kill();
        process.waitForFinished(1000);
        return HelperServiceStatus::notRegistered;
    }
    return statusFromOutput(process.readAllStandardOutput(), process.readAllStandardError());
}

QString DirectHelperServiceManager::socketPath() const
{
    return paths_.socket.isEmpty() ? QString::fromLatin1(kHelperSocket) : paths_.socket;
}

QString DirectHelperServiceManager::helperPath() const
{
    return paths_.helper.isEmpty() ? QStringLiteral(TARNWICK_HELPER_EXECUTABLE) : paths_.helper;
}

HelperServiceStatus DirectHelperServiceManager::status() const
{
    struct stat info {};
    const QByteArray socket = QFile::encodeName(socketPath());
    if (::lstat(socket.constData(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == 0)
        return HelperServiceStatus::enabled;
    const QByteArray helper = QFile::encodeName(helperPath());
    if (::stat(helper.constData(), &info) == 0 && S_ISREG(info.st_mode))
        return HelperServiceStatus::notRegistered;
    return HelperServiceStatus::notFound;
}

}  // namespace tarnwick

namespace tarnwick {

namespace {

// Runs `systemctl <verb> --now <unit>` through pkexec and waits for it, the administrator's prompt included.
std::expected<void, QString> runPrivilegedSystemctl(const SystemdHelperServiceManager::Tools& tools,
                                                    const QString& verb)
{
    if (!tools.pkexec.startsWith(u'/') || !tools.systemctl.startsWith(u'/'))
        return std::unexpected(QStringLiteral("pkexec and systemctl need absolute paths"));
    QProcess process;
    process.setProgram(tools.pkexec);
    process.setArguments({tools.systemctl, verb, QStringLiteral("--now"), tools.unit});
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(int(tools.timeout.count())))
        return std::unexpected(QStringLiteral("cannot start %1: %2").arg(tools.pkexec, process.errorString()));
    if (!process.waitForFinished(int(tools.authorizationTimeout.count()))) {
        process.kill();
        process.waitForFinished(1000);
        return std::unexpected(QStringLiteral("%1 did not finish in time").arg(tools.pkexec));
    }
    if (process.exitStatus() != QProcess::NormalExit)
        return std::unexpected(QStringLiteral("%1 was ended by a signal").arg(tools.pkexec));
    if (process.exitCode() == 0)
        return {};
    // 126: the user refused or no agent could ask; 127: not authorised or no agent at all. Either way
    // pkexec says why, and so does systemctl when it failed under pkexec.
    const QString message = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (!message.isEmpty())
        return std::unexpected(message);
    return std::unexpected(QStringLiteral("%1 exited with status %2").arg(tools.pkexec).arg(process.exitCode()));
}

}  // namespace

std::expected<void, QString> SystemdHelperServiceManager::registerService()
{
    return runPrivilegedSystemctl(tools_, QStringLiteral("enable"));
}

void SystemdHelperServiceManager::unregister(Completion completion)
{
    // The task owns a copy of the tools, so the manager may go before the answer comes. It waits on a
    // password prompt, so it takes a thread of its own rather than queue.
    Workers::runNow([tools = tools_, completion = std::move(completion)] {
        const auto result = runPrivilegedSystemctl(tools, QStringLiteral("disable"));
        if (completion)
            completion(result ? std::nullopt : std::optional(result.error()));
    });
}

std::expected<void, QString> SystemdHelperServiceManager::unregisterSync()
{
    return runPrivilegedSystemctl(tools_, QStringLiteral("disable"));
}

std::expected<void, QString> SystemdHelperServiceManager::openApprovalSettings()
{
    if (!tools_.pkexec.startsWith(u'/') || !tools_.systemctl.startsWith(u'/'))
        return std::unexpected(QStringLiteral("pkexec and systemctl need absolute paths"));
    // Asking to enable the unit brings up the administrator's prompt; whoever shows the approval guide
    // polls the status for the outcome.
    if (!QProcess::startDetached(tools_.pkexec,
                                 {tools_.systemctl, QStringLiteral("enable"), QStringLiteral("--now"), tools_.unit}))
        return std::unexpected(QStringLiteral("cannot start %1").arg(tools_.pkexec));
    return {};
}

std::expected<void, QString> DirectHelperServiceManager::registerService()
{
    return std::unexpected(kNoServiceManager);
}

void DirectHelperServiceManager::unregister(Completion completion)
{
    if (completion)
        completion(kNoServiceManager);
}

std::expected<void, QString> DirectHelperServiceManager::unregisterSync()
{
    return std::unexpected(kNoServiceManager);
}

std::expected<void, QString> DirectHelperServiceManager::openApprovalSettings()
{
    return std::unexpected(kNoServiceManager);
}

}  // namespace tarnwick
