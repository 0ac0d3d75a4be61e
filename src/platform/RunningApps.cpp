#include "platform/RunningApps.h"

#include "platform/AppBundles.h"

#include <QDir>
#include <QFile>

#include "platform/UniqueFd.h"

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <sys/syscall.h>

#include <climits>

namespace tarnwick {

namespace {

bool isAllDigits(const char* name)
{
    if (!*name)
        return false;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// The real uid from the "Uid:" line of a status file.
std::optional<uid_t> realUid(const QString& statusPath)
{
    QFile file(statusPath);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool ok = false;
        const qulonglong value = fields.value(0).toULongLong(&ok);
        if (!ok)
            return std::nullopt;
        return static_cast<uid_t>(value);
    }
    return std::nullopt;
}

std::optional<QString> readLink(const QString& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
        return std::nullopt;
    QString target = QFile::decodeName(QByteArray(buffer, static_cast<qsizetype>(n)));
    static const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return target;
}

}  // namespace

ProcRunningApps::ProcRunningApps(QString procRoot, uid_t uid) : procRoot_(std::move(procRoot)), uid_(uid) {}

QList<RunningApp> ProcRunningApps::list() const
{
    QList<RunningApp> apps;
    DIR* dir = opendir(QFile::encodeName(procRoot_).constData());
    if (!dir)
        return apps;
    QList<QByteArray> pids;
    while (dirent* entry = readdir(dir)) {
        if (isAllDigits(entry->d_name))
            pids.append(QByteArray(entry->d_name));
    }
    closedir(dir);

    for (const QByteArray& pid : pids) {
        const QString base = procRoot_ + u'/' + QString::fromLatin1(pid);
        if (realUid(base + QStringLiteral("/status")) != uid_)
            continue;
        // Kernel threads and processes we may not inspect have no readable executable.
        const auto exe = readLink(base + QStringLiteral("/exe"));
        if (!exe || !exe->startsWith(u'/'))
            continue;
        RunningApp app;
        app.pid = pid.toLongLong();
        app.executablePath = *exe;
        app.localizedName = exe->section(u'/', -1);
        if (auto bundle = AppBundles::bundleOfExecutable(*exe)) {
            app.bundlePath = *bundle;
            app.bundleIdentifier = AppBundles::bundleIdentifier(*bundle).value_or(QString());
        }
        apps.append(app);
    }
    return apps;
}

bool ProcRunningApps::isStillSame(const RunningApp& app) const
{
    const QString base = procRoot_ + u'/' + QString::number(app.pid);
    return realUid(base + QStringLiteral("/status")) == uid_ && readLink(base + QStringLiteral("/exe")) == app.executablePath;
}

bool ProcRunningApps::sendSignal(const RunningApp& app, int signal) const
{
    if (app.pid <= 0 || app.executablePath.isEmpty())
        return false;
    const pid_t pid = static_cast<pid_t>(app.pid);
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        if (errno != ENOSYS || !isStillSame(app))
            return false;
        return ::kill(pid, signal) == 0;
    }
    // The pidfd holds this very process; what /proc shows now is what the signal reaches.
    if (!isStillSame(app))
        return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

bool ProcRunningApps::terminate(const RunningApp& app) const { return sendSignal(app, SIGTERM); }
bool ProcRunningApps::forceTerminate(const RunningApp& app) const { return sendSignal(app, SIGKILL); }

const RunningApps& RunningApps::system()
{
    static const ProcRunningApps instance;
    return instance;
}

}  // namespace tarnwick
