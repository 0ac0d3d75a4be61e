#pragma once

#include <QList>
#include <QString>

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

    static const RunningApps& system();
};

// Processes of one user read from a proc file system: each process whose
// executable lies in "X.app/Contents/MacOS/" carries that bundle and its
// identifier; every process carries its executable's name.
class ProcRunningApps final : public RunningApps {
public:
    explicit ProcRunningApps(QString procRoot = QStringLiteral("/proc"), uid_t uid = ::getuid());
    QList<RunningApp> list() const override;

private:
    QString procRoot_;
    uid_t uid_;
};

class FakeRunningApps final : public RunningApps {
public:
    QList<RunningApp> apps;
    QList<RunningApp> list() const override { return apps; }
};

}  // namespace tarnwick
