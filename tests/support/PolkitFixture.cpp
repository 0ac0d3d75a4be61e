#include "support/PolkitFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QThread>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

const QString kPolkitd = QStringLiteral("/usr/lib/polkit-1/polkitd");
const QString kActionsDir = QStringLiteral("/usr/share/polkit-1/actions");
const QString kRulesDir = QStringLiteral("/etc/polkit-1/rules.d");
const QString kSystemBus = QStringLiteral("unix:path=/run/dbus/system_bus_socket");
// What the fixtures of all test processes on the machine share: who holds the installed .policy.
const QString kStateDir = QStringLiteral("/run/tarnwick-test-polkit");
const QString kRulePrefix = QStringLiteral("90-tarnwick-test-");

std::atomic<int> counter{0};

bool processAlive(pid_t pid)
{
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// One process at a time changes the shared state.
class StateLock {
public:
    StateLock()
    {
        QDir().mkpath(kStateDir + QStringLiteral("/holders"));
        fd_ = ::open(QFile::encodeName(kStateDir + QStringLiteral("/lock")).constData(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~StateLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_ = -1;
};

// "<pid>-<n>" names of holders and rule files: the ones whose process is gone are left-overs.
pid_t ownerPid(const QString& name)
{
    return pid_t(name.section(u'-', 0, 0).toInt());
}

void removeLeftovers()
{
    const QDir holders(kStateDir + QStringLiteral("/holders"));
    for (const QString& name : holders.entryList(QDir::Files))
        if (!processAlive(ownerPid(name)))
            QFile::remove(holders.filePath(name));
    const QDir rules(kRulesDir);
    for (const QString& name : rules.entryList({kRulePrefix + QStringLiteral("*.rules")}, QDir::Files))
        if (!processAlive(ownerPid(name.mid(kRulePrefix.size()))))
            QFile::remove(rules.filePath(name));
}

QString installedPolicy(const QString& policyFile)
{
    return kActionsDir + u'/' + QFileInfo(policyFile).fileName();
}
QString installedMarker()
{
    return kStateDir + QStringLiteral("/installed");
}

// Written aside and renamed into place: every polkitd on the machine reloads a folder the moment a file in
// it changes, and one that read a half-written .policy would not know the action until the next change.
bool writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() &&
           file.setPermissions(permissions) && file.commit();
}

bool hasContent(const QString& path, const QByteArray& content)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll() == content;
}

int runPolkitTool(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                  QByteArray* output = nullptr)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAllStandardOutput() + process.readAllStandardError();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

QProcessEnvironment busEnvironment(const QString& address)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address);
    return environment;
}

// Children end with the test process, even when it dies without cleaning up.
std::unique_ptr<QProcess> startChild(const QString& program, const QStringList& arguments,
                                     const QProcessEnvironment& environment, const QString& log)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setStandardOutputFile(log, QIODevice::Append);
    process->setStandardErrorFile(log, QIODevice::Append);
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process->start(program, arguments);
    if (!process->waitForStarted(5000))
        return nullptr;
    return process;
}

void stop(std::unique_ptr<QProcess>& process)
{
    if (!process)
        return;
    process->terminate();
    if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished(5000);
    }
    process.reset();
}

QByteArray busConfiguration(const QString& socketPath)
{
    // A system bus as polkitd expects it: only root and polkitd's own user may own its name (root also
    // PackageKit's, for the tests that run a packagekitd on it); anyone may call it and get replies.
    return QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
  <policy user="root"><allow own="org.freedesktop.PolicyKit1"/><allow own="org.freedesktop.PackageKit"/></policy>
  <policy user="polkitd"><allow own="org.freedesktop.PolicyKit1"/></policy>
</busconfig>
)")
        .arg(socketPath)
        .toUtf8();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

IdleUserProcess::IdleUserProcess(uid_t uid, gid_t gid)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        (void)!::write(ready[1], "r", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    const bool started = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started)
        return;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid_));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 19)
            startTime_ = fields.at(19).toULongLong();
    }
}

IdleUserProcess::~IdleUserProcess()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// ---------------------------------------------------------------------------------------------------------

std::expected<std::unique_ptr<PolkitFixture>, QString> PolkitFixture::start(const QString& policyFile)
{
    if (::geteuid() != 0)
        return std::unexpected(QStringLiteral("needs root"));
    if (!QFileInfo(kPolkitd).isExecutable())
        return std::unexpected(QStringLiteral("polkitd is not installed"));
    if (!QFileInfo::exists(policyFile))
        return std::unexpected(QStringLiteral("no policy file ") + policyFile);
    QFile policy(policyFile);
    if (!policy.open(QIODevice::ReadOnly))
        return std::unexpected(QStringLiteral("cannot read ") + policyFile);
    const QByteArray policyText = policy.readAll();

    std::unique_ptr<PolkitFixture> fixture(new PolkitFixture);
    {
        StateLock lock;
        removeLeftovers();
        const QDir holders(kStateDir + QStringLiteral("/holders"));
        if (holders.isEmpty() && QFileInfo::exists(installedMarker())) {
            // Left by a test process that died holding it.
            QFile::remove(installedPolicy(policyFile));
            QFile::remove(installedMarker());
        }
        const QString target = installedPolicy(policyFile);
        fixture->installedPolicy_ = target;
        // A .policy that the package installed stays as it is; ours is installed and later removed.
        // Installed as it is already, it is left alone: rewriting it makes every polkitd reload its actions.
        if (!QFileInfo::exists(target) || (QFileInfo::exists(installedMarker()) && !hasContent(target, policyText))) {
            const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
            if (!writeFile(installedMarker(), {}, QFile::ReadOwner | QFile::WriteOwner) ||
                !writeFile(target, policyText, readable))
                return std::unexpected(QStringLiteral("cannot install ") + target);
        }
        fixture->holderFile_ = holders.filePath(QStringLiteral("%1-%2").arg(::getpid()).arg(counter++));
        if (!writeFile(fixture->holderFile_, {}, QFile::ReadOwner | QFile::WriteOwner))
            return std::unexpected(QStringLiteral("cannot write ") + fixture->holderFile_);
    }

    // The machine's polkit, when it answers on the system bus.
    if (QFileInfo::exists(QStringLiteral("/run/dbus/system_bus_socket")) &&
        runPolkitTool(QStringLiteral("pkaction"),
                      {QStringLiteral("--action-id"), QStringLiteral("org.freedesktop.policykit.exec")},
                      busEnvironment(kSystemBus)) == 0) {
        fixture->busAddress_ = kSystemBus;
    } else {
        fixture->dir_ = std::make_unique<QTemporaryDir>();
        if (!fixture->dir_->isValid())
            return std::unexpected(QStringLiteral("no temporary folder"));
        const QString dir = QFileInfo(fixture->dir_->path()).canonicalFilePath();
        // polkitd drops to its own user, which must reach the socket.
        ::chmod(QFile::encodeName(dir).constData(), 0755);
        const QString socket = dir + QStringLiteral("/system_bus_socket");
        const QString config = dir + QStringLiteral("/system.conf");
        if (!writeFile(config, busConfiguration(socket), QFile::ReadOwner | QFile::WriteOwner))
            return std::unexpected(QStringLiteral("cannot write the bus configuration"));
        const QString log = dir + QStringLiteral("/daemons.log");
        fixture->bus_ = startChild(
            QStringLiteral("dbus-daemon"),
            {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--nopidfile")},
            QProcessEnvironment::systemEnvironment(), log);
        if (!fixture->bus_)
            return std::unexpected(QStringLiteral("dbus-daemon did not start"));
        for (int i = 0; i < 100 && !QFileInfo::exists(socket); ++i)
            QThread::msleep(50);
        fixture->busAddress_ = QStringLiteral("unix:path=") + socket;
        fixture->polkitd_ = startChild(kPolkitd, {QStringLiteral("--no-debug")}, fixture->environment(), log);
        if (!fixture->polkitd_)
            return std::unexpected(QStringLiteral("polkitd did not start"));
    }

    // Ready once polkitd knows the action.
    static const QRegularExpression actionPattern(QStringLiteral(R"re(<action id="([^"]+)")re"));
    const QString actionId = actionPattern.match(QString::fromUtf8(policyText)).captured(1);
    for (int i = 0;; ++i) {
        if (runPolkitTool(QStringLiteral("pkaction"), {QStringLiteral("--action-id"), actionId},
                          fixture->environment()) == 0)
            break;
        if (i == 100)
            return std::unexpected(QStringLiteral("polkitd does not answer for %1").arg(actionId));
        QThread::msleep(100);
    }
    return fixture;
}

PolkitFixture::~PolkitFixture()
{
    stopProcesses();
    if (holderFile_.isEmpty())
        return;
    StateLock lock;
    QFile::remove(holderFile_);
    removeLeftovers();
    if (QDir(kStateDir + QStringLiteral("/holders")).isEmpty() && QFileInfo::exists(installedMarker())) {
        QFile::remove(installedPolicy_);
        QFile::remove(installedMarker());
    }
}

void PolkitFixture::stopProcesses()
{
    stop(polkitd_);
    stop(bus_);
}

QProcessEnvironment PolkitFixture::environment() const
{
    return busEnvironment(busAddress_);
}

bool PolkitFixture::isAuthorized(const QString& actionId, pid_t pid, unsigned long long startTime, uid_t uid) const
{
    return runPolkitTool(QStringLiteral("pkcheck"),
                         {QStringLiteral("--action-id"), actionId, QStringLiteral("--process"),
                          QStringLiteral("%1,%2,%3").arg(pid).arg(startTime).arg(uid)},
                         environment()) == 0;
}

bool PolkitFixture::waitForAnswer(const QString& actionId, uid_t uid, gid_t gid, bool authorized) const
{
    const IdleUserProcess subject(uid, gid);
    if (subject.startTime() == 0)
        return false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
        if (isAuthorized(actionId, subject.pid(), subject.startTime(), uid) == authorized)
            return true;
        QThread::msleep(100);
    }
    return false;
}

std::expected<std::unique_ptr<PolkitFixture::Grant>, QString>
PolkitFixture::grant(const QString& actionId, const QString& userName, uid_t uid, gid_t gid) const
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]+$"));
    if (!plain.match(actionId).hasMatch() || !plain.match(userName).hasMatch())
        return std::unexpected(QStringLiteral("action and user must be plain names"));
    const QString file = kRulesDir + u'/' + kRulePrefix + QStringLiteral("%1-%2.rules").arg(::getpid()).arg(counter++);
    const QByteArray rule = QStringLiteral("// Written by a Tarnwick test; removed when it ends.\n"
                                           "polkit.addRule(function(action, subject) {\n"
                                           "    if (action.id == \"%1\" && subject.user == \"%2\")\n"
                                           "        return polkit.Result.YES;\n"
                                           "});\n")
                                .arg(actionId, userName)
                                .toUtf8();
    if (!writeFile(file, rule, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther))
        return std::unexpected(QStringLiteral("cannot write ") + file);
    std::unique_ptr<Grant> grant(new Grant(*this, file, actionId, uid, gid));
    if (!waitForAnswer(actionId, uid, gid, true))
        return std::unexpected(QStringLiteral("polkitd did not take up the rule ") + file);
    return grant;
}

PolkitFixture::Grant::Grant(const PolkitFixture& fixture, QString file, QString actionId, uid_t uid, gid_t gid)
    : fixture_(fixture), file_(std::move(file)), actionId_(std::move(actionId)), uid_(uid), gid_(gid)
{
}

PolkitFixture::Grant::~Grant()
{
    QFile::remove(file_);
    fixture_.waitForAnswer(actionId_, uid_, gid_, false);
}

}  // namespace tarnwick::test
