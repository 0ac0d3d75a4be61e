/*
 * Lists one user's processes from a proc folder, gathers the identifiers each is known by, and
 * sends them signals. The lookups by identifier are built on list(), so each call that gets past
 * its empty checks walks the processes afresh. A listed entry may be outdated by the time it is
 * signalled, so sendSignal compares the process's uid and executable with the entry before
 * anything is sent.
 */
#include "apps/RunningApps.h"

#include "apps/AppBundles.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/FlatpakInstallations.h"
#include "platform/fs/StoredFile.h"
#include "platform/system/ProcStatus.h"

#include <QDir>
#include <QFile>

#include "platform/fs/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <climits>

namespace tarnwick {

namespace {

std::optional<QString> readLink(const QString& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(QFile::encodeName(path).constData(), buffer, sizeof buffer);
    // readlink() cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and is refused.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
        return std::nullopt;
    QString target = QFile::decodeName(QByteArray(buffer, static_cast<qsizetype>(n)));
    // Linux adds this suffix once the executable's file is unlinked, as when an update replaces a
    // running app. Without it the path still matches its desktop entries, and isStillSame compares
    // paths in the same form.
    static const QString deleted = QStringLiteral(" (deleted)");
    if (target.endsWith(deleted))
        target.chop(deleted.size());
    return target;
}

// The trailing slash makes stat() reach the folder behind the "root" link, and equal device and
// inode mean the same folder. When either stat() fails the roots count as different, and list()
// then tries the process's own file.
bool sameRootAsOurs(const QString& processBase)
{
    struct stat ours {
    }, theirs{};
    if (::stat("/proc/self/root/", &ours) != 0 ||
        ::stat(QFile::encodeName(processBase + QStringLiteral("/root/")).constData(), &theirs) != 0)
        return false;
    return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

}  // namespace

QString flatpakAppOfProcess(const QByteArray& flatpakInfo, const QByteArray& cgroup)
{
    const QString named = Flatpak::keyFileValue(flatpakInfo, QStringLiteral("Application"), QStringLiteral("name"));
    if (Flatpak::isValidAppId(named))
        return named;
    for (const QByteArray& line : cgroup.split('\n')) {
        // Takes what follows the last slash, or the whole line when there is none, since
        // lastIndexOf() then gives -1 and the cut starts at 0.
        QByteArray unit = line.mid(line.lastIndexOf('/') + 1).trimmed();
        if (!unit.startsWith("app-flatpak-") || !unit.endsWith(".scope"))
            continue;
        // 12 and 6 are the lengths of "app-flatpak-" and ".scope":
        // "app-flatpak-org.example.my-app-42.scope" leaves "org.example.my-app-42".
        unit = unit.mid(12, unit.size() - 12 - 6);
        // An id may hold dashes itself, so the last one splits: "org.example.my-app" and "42".
        const qsizetype dash = unit.lastIndexOf('-');
        if (dash <= 0)
            continue;
        const QByteArray number = unit.mid(dash + 1);
        const bool digits =
            !number.isEmpty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
        const QString id = QString::fromLatin1(unit.left(dash));
        if (digits && Flatpak::isValidAppId(id))
            return id;
    }
    return {};
}

QList<RunningApp> RunningApps::withIdentifier(const QString& identifier) const
{
    QList<RunningApp> found;
    if (identifier.isEmpty())
        return found;
    for (const RunningApp& app : list())
        if (app.isKnownAs(identifier))
            found << app;
    return found;
}

bool RunningApps::anyRunning(const QStringList& identifiers) const
{
    if (identifiers.isEmpty())
        return false;
    // One listing serves all identifiers, which saves a walk of the processes for each.
    const QList<RunningApp> running = list();
    return std::any_of(identifiers.begin(), identifiers.end(), [&](const QString& id) {
        return !id.isEmpty() &&
               std::any_of(running.begin(), running.end(), [&](const RunningApp& app) { return app.isKnownAs(id); });
    });
}

// The index is kept as a plain pointer and not owned, so it must outlive this object. With null,
// list() asks the system index at each call.
ProcRunningApps::ProcRunningApps(QString procRoot, uid_t uid, const DesktopEntryIndex* index)
    : procRoot_(std::move(procRoot)), uid_(uid), index_(index)
{
}

QList<RunningApp> ProcRunningApps::list() const
{
    QList<RunningApp> apps;
    DIR* dir = opendir(QFile::encodeName(procRoot_).constData());
    if (!dir)
        return apps;
    // The names are copied because readdir() may overwrite its entry on the next call. A process
    // that exits before its turn below has no readable link and is skipped.
    QList<QByteArray> pids;
    while (dirent* entry = readdir(dir)) {
        if (isNumberName(entry->d_name))
            pids.append(QByteArray(entry->d_name));
    }
    closedir(dir);

    const QHash<QString, QStringList> desktopIds = (index_ ? *index_ : DesktopEntryIndex::system()).idsByExecutable();

    for (const QByteArray& pid : pids) {
        const QString base = procRoot_ + u'/' + QString::fromLatin1(pid);
        // Kernel threads and processes we may not inspect have no readable executable: one look settles
        // most processes before their status is read.
        const auto exe = readLink(base + QStringLiteral("/exe"));
        if (!exe || !exe->startsWith(u'/'))
            continue;
        if (processRealUid(QFile::encodeName(base + QStringLiteral("/status"))) != uid_)
            continue;
        RunningApp app;
        app.pid = pid.toLongLong();
        app.executablePath = *exe;
        app.localizedName = exe->section(u'/', -1);
        if (auto bundle = AppBundles::bundleOfExecutable(*exe)) {
            app.bundlePath = *bundle;
            app.bundleIdentifier = AppBundles::bundleIdentifier(*bundle).value_or(QString());
        }
        // The order of the appends below is the order RunningApp promises for its identifiers.
        if (!app.bundleIdentifier.isEmpty())
            app.identifiers << app.bundleIdentifier;
        // A process in our own root (ours, when we run sandboxed ourselves) tells nothing by that root's file.
        const QByteArray info =
            sameRootAsOurs(base)
                ? QByteArray()
                : StoredFile::read(base + QStringLiteral("/root/.flatpak-info"), 64 * 1024).value_or(QByteArray());
        // A file that cannot be read counts as empty, so the process stays in the list, only
        // without a Flatpak id from that source.
        const QByteArray cgroup = StoredFile::read(base + QStringLiteral("/cgroup"), 64 * 1024).value_or(QByteArray());
        if (const QString flatpak = flatpakAppOfProcess(info, cgroup); !flatpak.isEmpty())
            app.identifiers << flatpak;
        for (const QString& id : desktopIds.value(*exe)) {
            // 8 is the length of ".desktop". The entry "org.example.Editor.desktop" becomes
            // "org.example.Editor", which is dropped if an earlier source already gave it.
            const QString bare = id.endsWith(QLatin1String(".desktop")) ? id.chopped(8) : id;
            if (!app.identifiers.contains(bare))
                app.identifiers << bare;
        }
        if (!app.localizedName.isEmpty() && !app.identifiers.contains(app.localizedName))
            app.identifiers << app.localizedName;
        apps.append(app);
    }
    return apps;
}

bool ProcRunningApps::isStillSame(const RunningApp& app) const
{
    const QString base = procRoot_ + u'/' + QString::number(app.pid);
    return processRealUid(QFile::encodeName(base + QStringLiteral("/status"))) == uid_ &&
           readLink(base + QStringLiteral("/exe")) == app.executablePath;
}

bool ProcRunningApps::sendSignal(const RunningApp& app, int signal) const
{
    // kill() takes 0 as the caller's process group and -1 as every process it may signal, so such
    // a pid must not get through. Without a path there is nothing to recognize the process by.
    if (app.pid <= 0 || app.executablePath.isEmpty())
        return false;
    const pid_t pid = static_cast<pid_t>(app.pid);
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
        // Only a kernel without pidfd_open leads to kill(). After any other error, such as the
        // process being gone, nothing is sent.
        if (errno != ENOSYS || !isStillSame(app))
            return false;
        return ::kill(pid, signal) == 0;
    }
    // The pidfd holds this very process; what /proc shows now is what the signal reaches.
    if (!isStillSame(app))
        return false;
    // If the process has exited since the check, the call fails and the result is false, even if
    // its pid is in use again.
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

bool ProcRunningApps::terminate(const RunningApp& app) const
{
    return sendSignal(app, SIGTERM);
}
bool ProcRunningApps::forceTerminate(const RunningApp& app) const
{
    return sendSignal(app, SIGKILL);
}

const RunningApps& RunningApps::system()
{
    // Built at the first call with the default arguments, so the uid is the one the process had
    // then.
    static const ProcRunningApps instance;
    return instance;
}

}  // namespace tarnwick
