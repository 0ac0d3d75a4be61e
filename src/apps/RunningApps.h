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
    QString bundleIdentifier{};  // empty unless the executable lies in an application bundle
    QString localizedName{};     // the executable's name
    QString bundlePath{};        // the enclosing ".app" folder, else empty
    QString executablePath{};
    // Every identifier the process is known by, in this order: its bundle's identifier, its Flatpak app
    // id, the ids (without ".desktop") of the desktop entries whose program is its executable, and the
    // executable's name.
    QStringList identifiers{};

    bool isKnownAs(const QString& identifier) const
    {
        return !identifier.isEmpty() && (bundleIdentifier == identifier || identifiers.contains(identifier));
    }
    bool operator==(const RunningApp&) const = default;
};

// The applications running now.
class RunningApps {
public:
    virtual ~RunningApps() = default;
    // Every process of the user, with what it is known by.
    virtual QList<RunningApp> list() const = 0;
    // Asks one instance to quit (SIGTERM) or ends it (SIGKILL); false when nothing was sent.
    virtual bool terminate(const RunningApp& app) const = 0;
    virtual bool forceTerminate(const RunningApp& app) const = 0;

    // The instances known by the identifier (the platform's running applications with a bundle identifier).
    QList<RunningApp> withIdentifier(const QString& identifier) const;
    // Whether an application known by one of the identifiers runs.
    bool anyRunning(const QStringList& identifiers) const;

    static const RunningApps& system();
};

class DesktopEntryIndex;

// Processes of one user read from a proc file system: each process whose
// executable lies in "X.app/Contents/MacOS/" carries that bundle and its
// identifier; a process in a Flatpak sandbox carries its app id (from the
// sandbox's "/.flatpak-info", else its "app-flatpak-<id>-<n>.scope" cgroup);
// every process carries the desktop ids of its executable and its name.
class ProcRunningApps final : public RunningApps {
public:
    // No index: the desktop's launcher entries.
    explicit ProcRunningApps(QString procRoot = QStringLiteral("/proc"), uid_t uid = ::getuid(),
                             const DesktopEntryIndex* index = nullptr);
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
    const DesktopEntryIndex* index_;
};

// The Flatpak app a process runs: the "[Application]" name of its "/.flatpak-info", else the app id of
// a cgroup line "…/app-flatpak-<id>-<n>.scope"; empty for any other process.
QString flatpakAppOfProcess(const QByteArray& flatpakInfo, const QByteArray& cgroup);

// A process list for tests, which records the signals sent and lets chosen processes leave on them.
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
    bool terminate(const RunningApp& app) const override
    {
        return record(QStringLiteral("term"), app, exitOnTerminate);
    }
    bool forceTerminate(const RunningApp& app) const override
    {
        return record(QStringLiteral("kill"), app, exitOnKill);
    }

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
