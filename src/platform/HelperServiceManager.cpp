#include "platform/HelperServiceManager.h"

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
    if (state.isEmpty() && (standardError.contains("No such file") || standardError.contains("not found")
                            || standardError.contains("does not exist")))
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
