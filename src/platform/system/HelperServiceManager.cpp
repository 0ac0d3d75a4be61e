/*
 * Answers whether the helper's service is enabled and changes that through one of two backends,
 * chosen once per call by whether systemd is the running init. The systemd backend runs systemctl
 * as a child process: directly for status, and through pkexec for enabling and disabling, where
 * one shared function does the waiting, cancelling and error mapping. The direct backend judges
 * status from two files and answers each registration call with the same error. Status and
 * registration calls block, so the background variants move that work to worker threads.
 */
#include "platform/system/HelperServiceManager.h"

#include "BuildConfig.h"

#include "platform/system/Workers.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>

#include <algorithm>

#include <sys/stat.h>
#include <systemd/sd-daemon.h>

namespace tarnwick {

void readStatusInBackground(std::shared_ptr<const HelperServiceManager> manager, QObject* receiver,
                            std::function<void(HelperServiceStatus)> done)
{
    // The shared pointer keeps the manager alive until the read is over, whatever the caller drops
    // meanwhile. The QPointer turns null when the receiver is destroyed, where a raw pointer would
    // dangle.
    Workers::run([manager = std::move(manager), receiver = QPointer<QObject>(receiver), done = std::move(done)] {
        const HelperServiceStatus status = manager->status();
        postToGui(receiver, [done, status](QObject&) { done(status); });
    });
}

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
    // sd_booted() returns a negative value on error, so a failed check picks the direct backend
    // just as 0 does.
    return forMachine(sd_booted() > 0);
}

HelperServiceStatus SystemdHelperServiceManager::statusFromOutput(const QByteArray& standardOutput,
                                                                  const QByteArray& standardError)
{
    // Only the first line counts: "enabled\n" becomes "enabled", and empty output gives an empty
    // state.
    const QByteArray state = standardOutput.trimmed().split('\n').value(0).trimmed();
    if (state == "enabled" || state == "enabled-runtime")
        return HelperServiceStatus::enabled;
    if (state == "not-found")
        return HelperServiceStatus::notFound;
    // Older systemctl prints nothing and complains on stderr about a unit it does not know.
    if (state.isEmpty() && (standardError.contains("No such file") || standardError.contains("not found") ||
                            standardError.contains("does not exist")))
        return HelperServiceStatus::notFound;
    // Besides states such as "disabled", this takes empty output whose error text names no missing
    // unit.
    return HelperServiceStatus::notRegistered;
}

// Blocks for up to two timeouts and the second after a kill: 5 + 5 + 1 = 11 seconds with the
// default tools.
HelperServiceStatus SystemdHelperServiceManager::status() const
{
    // QProcess would look up a bare name in PATH, so such a name is turned down before anything
    // runs.
    if (!tools_.systemctl.startsWith(u'/'))
        return HelperServiceStatus::notFound;
    QProcess process;
    process.setProgram(tools_.systemctl);
    process.setArguments({QStringLiteral("is-enabled"), tools_.unit});
    // The null device gives an immediate end of input, so systemctl cannot wait for input nobody
    // writes.
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(int(tools_.timeout.count())))
        return HelperServiceStatus::notFound;
    if (!process.waitForFinished(int(tools_.timeout.count()))) {
        process.kill();
        // Gives the killed child a moment to be reaped before the QProcess is destroyed.
        process.waitForFinished(1000);
        return HelperServiceStatus::notRegistered;
    }
    // The exit status is not looked at, because is-enabled also exits non-zero for a plain
    // "disabled"; the text decides.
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
    // lstat looks at the path itself, so a link to a socket does not count, nor does a socket
    // owned by another user than root.
    if (::lstat(socket.constData(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == 0)
        return HelperServiceStatus::enabled;
    const QByteArray helper = QFile::encodeName(helperPath());
    // Here stat follows links, so a helper installed behind a link is found too.
    if (::stat(helper.constData(), &info) == 0 && S_ISREG(info.st_mode))
        return HelperServiceStatus::notRegistered;
    return HelperServiceStatus::notFound;
}

}  // namespace tarnwick

namespace tarnwick {

namespace {

std::unexpected<HelperServiceError> failure(HelperServiceError::Code code, QString text)
{
    return std::unexpected(HelperServiceError{code, std::move(text)});
}

const QString kNeedAbsolutePaths = QStringLiteral("pkexec and systemctl need absolute paths");

// Runs `systemctl <verb> --now <unit>` through pkexec and waits for it, the administrator's prompt included;
// `cancelled` is asked while it waits, and ends pkexec.
std::expected<void, HelperServiceError> runPrivilegedSystemctl(const SystemdHelperServiceManager::Tools& tools,
                                                               const QString& verb,
                                                               const HelperServiceManager::Cancelled& cancelled = {})
{
    using Code = HelperServiceError::Code;
    if (!tools.pkexec.startsWith(u'/') || !tools.systemctl.startsWith(u'/'))
        return failure(Code::badTools, kNeedAbsolutePaths);
    QProcess process;
    process.setProgram(tools.pkexec);
    // With the defaults this runs pkexec /usr/bin/systemctl enable --now pendrake-helper.socket.
    // Each argument is passed on whole, with no shell to split it.
    process.setArguments({tools.systemctl, verb, QStringLiteral("--now"), tools.unit});
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(int(tools.timeout.count())))
        return failure(Code::notStarted,
                       QStringLiteral("cannot start %1: %2").arg(tools.pkexec, process.errorString()));
    // Counted from here, after the start, so the prompt gets its full time.
    const QDeadlineTimer deadline(tools.authorizationTimeout);
    constexpr int kCancelCheckMs = 50;
    // Waits in short slices so that a cancellation is noticed within about 50 ms. With 120 ms left
    // the slices are 50, 50 and 20.
    while (!process.waitForFinished(int(std::min<qint64>(kCancelCheckMs, deadline.remainingTime())))) {
        // An empty std::function throws when called, hence the test first.
        const bool stop = cancelled && cancelled();
        if (!stop && !deadline.hasExpired() && process.state() != QProcess::NotRunning)
            continue;
        // waitForFinished() also returns false for a process that has already ended. Its real
        // result is then used, even if a cancellation came at the same moment.
        if (process.state() == QProcess::NotRunning)
            break;
        process.kill();
        process.waitForFinished(1000);
        // Cancellation is tested first, so it is what the caller hears when the time ran out as
        // well.
        if (stop)
            return failure(Code::cancelled,
                           QStringLiteral("%1 was ended: the request was cancelled").arg(tools.pkexec));
        return failure(Code::timedOut, QStringLiteral("%1 did not finish in time").arg(tools.pkexec));
    }
    // Must come before the exit code is read, which means nothing after a crash.
    if (process.exitStatus() != QProcess::NormalExit)
        return failure(Code::ended, QStringLiteral("%1 was ended by a signal").arg(tools.pkexec));
    if (process.exitCode() == 0)
        return {};
    // 126: the user refused or no agent could ask; 127: not authorised or no agent at all. Either way
    // pkexec says why, and so does systemctl when it failed under pkexec.
    const QString message = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    // Without a message the status stands in, so a refusal always carries a text.
    if (!message.isEmpty())
        return failure(Code::refused, message);
    return failure(Code::refused, QStringLiteral("%1 exited with status %2").arg(tools.pkexec).arg(process.exitCode()));
}

}  // namespace

std::expected<void, HelperServiceError> SystemdHelperServiceManager::registerService(const Cancelled& cancelled)
{
    // `cancelled` is called on the thread that called this, between the slices of the wait.
    return runPrivilegedSystemctl(tools_, QStringLiteral("enable"), cancelled);
}

void SystemdHelperServiceManager::unregister(Completion completion)
{
    // The task owns a copy of the tools, so the manager may go before the answer comes. It waits on a
    // password prompt, so it takes a thread of its own rather than queue.
    Workers::runNow([tools = tools_, completion = std::move(completion)] {
        // No cancel function is passed, so only an answer or the time limit ends this wait. The
        // completion then runs on this worker thread.
        const auto result = runPrivilegedSystemctl(tools, QStringLiteral("disable"));
        if (completion)
            completion(result ? std::nullopt : std::optional(result.error()));
    });
}

std::expected<void, HelperServiceError> SystemdHelperServiceManager::unregisterSync()
{
    return runPrivilegedSystemctl(tools_, QStringLiteral("disable"));
}

std::expected<void, HelperServiceError> SystemdHelperServiceManager::openApprovalSettings()
{
    // Checked again here because this path does not go through runPrivilegedSystemctl().
    if (!tools_.pkexec.startsWith(u'/') || !tools_.systemctl.startsWith(u'/'))
        return failure(HelperServiceError::Code::badTools, kNeedAbsolutePaths);
    // Asking to enable the unit brings up the administrator's prompt; whoever shows the approval guide
    // polls the status for the outcome.
    if (!QProcess::startDetached(tools_.pkexec,
                                 {tools_.systemctl, QStringLiteral("enable"), QStringLiteral("--now"), tools_.unit}))
        return failure(HelperServiceError::Code::notStarted, QStringLiteral("cannot start %1").arg(tools_.pkexec));
    // Success only means that pkexec was started, not that the user approved.
    return {};
}

namespace {
std::unexpected<HelperServiceError> noServiceManager()
{
    return std::unexpected(
        HelperServiceError{HelperServiceError::Code::noServiceManager, DirectHelperServiceManager::kNoServiceManager});
}
}  // namespace

std::expected<void, HelperServiceError> DirectHelperServiceManager::registerService(const Cancelled&)
{
    return noServiceManager();
}

void DirectHelperServiceManager::unregister(Completion completion)
{
    // Runs on the calling thread before unregister() returns, unlike with systemd, so the caller
    // must not hold a lock that the completion takes.
    if (completion)
        completion(noServiceManager().error());
}

std::expected<void, HelperServiceError> DirectHelperServiceManager::unregisterSync()
{
    return noServiceManager();
}

std::expected<void, HelperServiceError> DirectHelperServiceManager::openApprovalSettings()
{
    return noServiceManager();
}

}  // namespace tarnwick
