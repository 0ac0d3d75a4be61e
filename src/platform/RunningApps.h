#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <unistd.h>

namespace tarnwick {

// One running application as the cache scans see it.
struct RunningApp {
    qint64 pid = 0;
    QString bundleIdentifier;  // empty unless the executable lies in an application bundle
    QString localizedName;     // the executable's name
    QString bundlePath;        // the enclosing ".app" folder, else empty
    QString executablePath;

    bool operator==(const RunningApp&) const = default;
};

// The applications running now.
class RunningApps {
public:
    virtual ~RunningApps() = default;
    virtual QList<RunningApp> list() const = 0;
    // Asks one instance to quit (SIGTERM) or ends it (SIGKILL); false when nothing was sent.
    virtual bool terminate(const RunningApp& app) const = 0;
    virtual bool forceTerminate(const RunningApp& app) const = 0;

    static const RunningApps& system();
};

// Processes of one user read from a proc file system: each process whose
// executable lies in "X.app/Contents/MacOS/" carries that bundle and its
// identifier; every process carries its executable's name.
class ProcRunningApps final : public RunningApps {
public:
    explicit ProcRunningApps(QString procRoot = QStringLiteral("/proc"), uid_t uid = ::getuid());
    QList<RunningApp> list() const override;
    // The process is pinned with a pidfd first, then its executable and uid are read again, so a pid reused
    // since the listing is never signalled. kill() only where the kernel has no pidfd.
    bool terminate(const RunningApp& app) const override;
    bool forceTerminate(const RunningApp& app) const override;

private:
    bool sendSignal(const RunningApp& app, int signal) const;
    bool isStillSame(const RunningApp& app) const;

    QString procRoot_;
    uid_t uid_;
};

class FakeRunningApps final : public RunningApps {
public:
    mutable QList<RunningApp> apps;  // signals may take an instance out
    mutable int listCalls = 0;
    mutable QStringList sent;  // "term <pid>" / "kill <pid>", in order
    // Pids that leave the list when they get this signal.
    QList<qint64> exitOnTerminate, exitOnKill;

    QList<RunningApp> list() const override
    {
        ++listCalls;
        return apps;
    }
    bool terminate(const RunningApp& app) const override { return record(QStringLiteral("term"), app, exitOnTerminate); }
    bool forceTerminate(const RunningApp& app) const override { return record(QStringLiteral("kill"), app, exitOnKill); }

private:
    bool record(const QString& what, const RunningApp& app, const QList<qint64>& exiting) const
    {
        sent << what + u' ' + QString::number(app.pid);
        if (exiting.contains(app.pid))
            apps.removeIf([&](const RunningApp& a) { return a.pid == app.pid; });
        return true;
    }
};

}  // namespace tarnwick
