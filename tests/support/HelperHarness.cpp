#include "support/HelperHarness.h"

#include "support/ChildEnvironment.h"
#include "support/UnitConfinement.h"

#include "ipc/IpcSocketAddress.h"
#include "platform/fs/TreeWalk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <vector>

namespace tarnwick::test {
namespace {

using namespace std::chrono_literals;

QString findTool(const QString& name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

int waitFor(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

}  // namespace

std::optional<QString> HelperHarness::missingPrerequisite()
{
    if (::geteuid() != 0)
        return QStringLiteral("the end-to-end test runs as root (it creates a user and runs the helper as root)");
    for (const char* tool :
         {"setpriv", "systemd-socket-activate", "useradd", "userdel", "trash-list", "dbus-daemon", "pkcheck"})
        if (findTool(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    if (!QFileInfo(QStringLiteral("/usr/lib/polkit-1/polkitd")).isExecutable())
        return QStringLiteral("polkitd is not installed");
    return std::nullopt;
}

std::expected<std::unique_ptr<HelperHarness>, QString> HelperHarness::start(const QString& helper,
                                                                            const QString& policy)
{
    if (const auto missing = missingPrerequisite())
        return std::unexpected(*missing);
    sweepLeftovers();
    std::unique_ptr<HelperHarness> h(new HelperHarness());
    h->helper_ = helper;
    h->tag_ = QString::number(QRandomGenerator::global()->generate64() & 0xffffffffffULL, 16);
    h->base_ = QFileInfo(h->dir_.path()).canonicalFilePath();
    ::chmod(QFile::encodeName(h->base_).constData(), 0755);
    h->liveLock_ = holdLiveFolder(h->base_);
    if (h->liveLock_ < 0)
        return std::unexpected(QStringLiteral("cannot lock the harness's folder"));
    h->home_ = h->base_ + QStringLiteral("/home");
    // A login account of its own, removed with the harness.
    const auto account = h->addAccount(QStringLiteral("twk-hc-"), h->home_);
    if (!account)
        return std::unexpected(account.error());
    h->userName_ = account->name;
    h->uid_ = account->uid;
    h->gid_ = account->gid;
    // A fresh account: its home exists and is its own, and nothing is in it yet.
    if (!QDir().mkpath(h->home_) || ::chown(QFile::encodeName(h->home_).constData(), h->uid_, h->gid_) != 0 ||
        ::chmod(QFile::encodeName(h->home_).constData(), 0700) != 0)
        return std::unexpected(QStringLiteral("cannot make the home"));
    const QByteArray runtime = QFile::encodeName(h->base_ + QStringLiteral("/runtime"));
    if (::mkdir(runtime.constData(), 0700) != 0 || ::chown(runtime.constData(), h->uid_, h->gid_) != 0)
        return std::unexpected(QStringLiteral("cannot make the runtime folder"));

    auto polkit = PolkitFixture::start(policy);
    if (!polkit)
        return std::unexpected(polkit.error());
    h->polkit_ = std::move(*polkit);

    QDir().mkpath(h->base_ + QStringLiteral("/run"));
    ::chmod(QFile::encodeName(h->base_ + QStringLiteral("/run")).constData(), 0755);
    h->socketPath_ = h->base_ + QStringLiteral("/run/helper.sock");
    return h;
}

HelperHarness::~HelperHarness()
{
    grant_.reset();
    if (activator_ > 0) {
        ::kill(activator_, SIGKILL);
        ::waitpid(activator_, nullptr, 0);
    }
    if (listenFd_ >= 0)
        ::close(listenFd_);
    for (const QString& file : createdFiles_)
        QFile::remove(file);
    for (const QString& account : accounts_)
        removeAccount(account);
    if (liveLock_ >= 0)
        ::close(liveLock_);
    polkit_.reset();
}

QStringList HelperHarness::sweepLeftovers()
{
    QStringList removed;
    // Accounts first: a harness makes its folder and locks it before it adds an account, and removes its
    // accounts before it lets go of the folder.
    struct Dead {
        QString account, folder;
    };
    std::vector<Dead> dead;
    ::setpwent();
    while (const passwd* pw = ::getpwent()) {
        const QString name = QString::fromLocal8Bit(pw->pw_name);
        if (!name.startsWith(QLatin1String("twk-")) || !pw->pw_dir || pw->pw_dir[0] != '/')
            continue;
        const QString folder = QFileInfo(QFile::decodeName(pw->pw_dir)).path();
        if (folder != QLatin1String("/"))
            dead.push_back({name, folder});
    }
    ::endpwent();
    std::map<QString, int> heldFolders;  // dead harnesses' folders, locked by this sweep
    std::erase_if(dead, [&](const Dead& d) {
        if (!QFileInfo::exists(d.folder))
            return false;
        if (heldFolders.contains(d.folder))
            return false;
        // Only a folder with the lock file is a harness's; one that has none is left to its owner.
        const int fd = ::open(QFile::encodeName(d.folder + u'/' + QLatin1String(kLiveLock)).constData(),
                              O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return true;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return true;
        }
        heldFolders[d.folder] = fd;
        return false;
    });
    for (const Dead& d : dead) {
        if (removeAccount(d.account))
            removed << d.account;
    }
    for (const auto& [folder, fd] : heldFolders) {
        const QFileInfo info(folder);
        const UniqueFd parent(::open(QFile::encodeName(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (parent && ::fstat(parent.get(), &st) == 0 &&
            removeTree(parent.get(), QFile::encodeName(info.fileName()), st.st_dev) == 0)
            removed << folder;
        ::close(fd);
    }
    // Busy, the shared folders wait for another sweep rather than for the test that holds them.
    if (const auto folders = SystemFolders::tryLock())
        removed += sweepSystemFolders(*folders);
    return removed;
}

int HelperHarness::holdLiveFolder(const QString& folder)
{
    // Put in place locked: a sweep that can take it knows the harness is gone.
    const QByteArray lock = QFile::encodeName(folder + u'/' + QLatin1String(kLiveLock));
    const int fd = ::open((lock + ".new").constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::rename((lock + ".new").constData(), lock) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool HelperHarness::removeAccount(const QString& name)
{
    QProcess::execute(findTool(QStringLiteral("userdel")), {name});
    if (::getgrnam(name.toLocal8Bit().constData()))
        QProcess::execute(findTool(QStringLiteral("groupdel")), {name});
    return !::getpwnam(name.toLocal8Bit().constData());
}

QStringList HelperHarness::sweepSystemFolders(const SystemFolders& held)
{
    // Tests hold the shared folders' lock while their items lie there: with it held, what is named like
    // their items was left by a run that ended without cleaning up.
    if (!held.locked())
        return {};
    // Innermost first, so a folder the sweep empties is removed after what was in it.
    static const char* const shared[] = {"/Library/Caches",
                                         "/Library/Logs",
                                         "/Library/LaunchDaemons",
                                         "/Library/Apple",
                                         "/Library/Developer",
                                         "/System/Applications",
                                         "/Library",
                                         "/System",
                                         "/Volumes"};
    const auto isTestItem = [](const QString& name) {
        return name.startsWith(QLatin1String("tarnwick-race-")) || name.contains(QLatin1String("tarnwick-itest-")) ||
               name.contains(QLatin1String("twk-itest-"));
    };
    QStringList removed;
    for (const char* folder : shared) {
        const UniqueFd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0)
            continue;
        for (const QString& name :
             QDir(QString::fromLatin1(folder))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (isTestItem(name) && removeTree(fd.get(), QFile::encodeName(name), st.st_dev) == 0)
                removed << QString::fromLatin1(folder) + u'/' + name;
        }
        if (::rmdir(folder) == 0)
            removed << QString::fromLatin1(folder);
    }
    return removed;
}

std::expected<HelperHarness::Account, QString> HelperHarness::addAccount(const QString& prefix, const QString& home)
{
    Account account{prefix + tag_};
    // useradd gives it a uid from UID_MIN up.
    if (QProcess::execute(findTool(QStringLiteral("useradd")),
                          {"-M", "-U", "-d", home, "-s", "/usr/sbin/nologin", account.name}) != 0)
        return std::unexpected(QStringLiteral("useradd failed"));
    accounts_ << account.name;
    const passwd* pw = ::getpwnam(account.name.toLocal8Bit().constData());
    if (!pw)
        return std::unexpected(QStringLiteral("the new account has no passwd entry"));
    account.uid = pw->pw_uid;
    account.gid = pw->pw_gid;
    return account;
}

std::expected<void, QString> HelperHarness::grantUser(const QString& actionId)
{
    auto grant = polkit_->grant(actionId, userName_, uid_, gid_);
    if (!grant)
        return std::unexpected(grant.error());
    grant_ = std::move(*grant);
    return {};
}

std::expected<void, QString> HelperHarness::listen()
{
    if (listenFd_ >= 0)
        return {};
    const auto listening = listenUnixSocket(socketPath_, 16);
    if (!listening)
        return std::unexpected(QStringLiteral("cannot listen: errno %1").arg(listening.error()));
    listenFd_ = *listening;
    ::chmod(QFile::encodeName(socketPath_).constData(), 0666);
    return {};
}

bool HelperHarness::waitForQueuedClient(std::chrono::milliseconds limit) const
{
    // A listening socket reads as ready once a connection waits in its queue.
    pollfd listening{listenFd_, POLLIN, 0};
    return listenFd_ >= 0 && ::poll(&listening, 1, int(limit.count())) == 1 && (listening.revents & POLLIN);
}

std::expected<void, QString> HelperHarness::startActivator()
{
    if (listenFd_ < 0)
        return std::unexpected(QStringLiteral("no socket to activate on"));
    // The helper gets no more of root than its installed unit gives it.
    const auto confinement = readUnitConfinementFile(helperUnitFile());
    if (!confinement)
        return std::unexpected(confinement.error());
    ExecArgs argv;
    argv.storage = {QFile::encodeName(findTool(QStringLiteral("setpriv")))};
    for (const QString& argument : confinement->setprivArguments())
        argv.storage.push_back(argument.toUtf8());
    argv.storage.push_back(QFile::encodeName(findTool(QStringLiteral("systemd-socket-activate"))));
    // The activator passes on only the variables it is told: a race-checking build's helper takes the
    // test's suppressions and exit status.
    if (qEnvironmentVariableIsSet("TSAN_OPTIONS"))
        argv.storage.push_back("--setenv=TSAN_OPTIONS");
    argv.storage.push_back(QFile::encodeName(helper_));
    argv.storage.push_back(polkit_->busAddress().toUtf8());
    // The child's own pid goes into the room left after "LISTEN_PID=", once it is known.
    ExecArgs env = environmentWith({"LISTEN_FDS=1", "LISTEN_PID=" + QByteArray(24, '\0')});
    char* const listenPid = env.storage.back().data() + std::strlen("LISTEN_PID=");
    char** const envp = env.get();
    char** const args = argv.get();
    const QByteArray log = QFile::encodeName(base_ + QStringLiteral("/helper.log"));
    const int fd = listenFd_;
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::unexpected(QStringLiteral("fork failed"));
    if (pid == 0) {
        // Only system calls until the exec: this process has threads, whose locks the child may find held.
        ::dup2(fd, 3);  // dup2 clears close-on-exec on the copy
        const int out = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        writeDecimal(listenPid, ::getpid());
        ::execve(args[0], args, envp);
        ::_exit(127);
    }
    activator_ = pid;
    return {};
}

QList<QByteArray> HelperHarness::userEnvironment() const
{
    QList<QByteArray> environment{"HOME=" + QFile::encodeName(home_),
                                  "XDG_RUNTIME_DIR=" + QFile::encodeName(base_ + QStringLiteral("/runtime"))};
    // The race checker's runtime sleeps a second before a program ends. The helper's idle time runs from the
    // last connection's end, and a test's next client follows when the last one has ended: with that
    // second the helper idles out between two clients.
    if (const QByteArray options = qgetenv("TSAN_OPTIONS"); !options.isEmpty())
        environment << "TSAN_OPTIONS=" + options + ":atexit_sleep_ms=0";
    return environment;
}

int HelperHarness::waitForActivator(std::chrono::milliseconds limit)
{
    if (activator_ <= 0)
        return -1;
    const int status = waitFor(activator_, limit);
    if (status != -1)
        activator_ = -1;
    return status;
}

pid_t HelperHarness::spawnAsUser(const QByteArray& program, const QList<QByteArray>& arguments, int outputFd)
{
    ExecArgs argv;
    argv.storage = {program};
    for (const QByteArray& a : arguments)
        argv.storage.push_back(a);
    ExecArgs env = environmentWith(userEnvironment());
    char** const envp = env.get();
    char** const args = argv.get();
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outputFd, 1);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        if (::chdir("/") != 0)
            ::_exit(125);
        ::execve(args[0], args, envp);
        ::_exit(127);
    }
    return pid;
}

HelperHarness::Run HelperHarness::runAsUser(const QByteArray& program, const QList<QByteArray>& arguments,
                                            std::chrono::milliseconds limit)
{
    auto process = startAsUser(program, arguments);
    return process ? process->finish(limit) : Run{};
}

std::unique_ptr<HelperHarness::UserProcess> HelperHarness::startAsUser(const QByteArray& program,
                                                                       const QList<QByteArray>& arguments)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return nullptr;
    const pid_t pid = spawnAsUser(program, arguments, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return nullptr;
    }
    return std::unique_ptr<UserProcess>(new UserProcess(pid, fds[0]));
}

HelperHarness::UserProcess::~UserProcess()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool HelperHarness::UserProcess::readSome(std::chrono::milliseconds limit)
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) <= 0)
        return true;  // nothing yet; still open
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    buffer_.append(chunk, n);
    return true;
}

std::optional<QString> HelperHarness::UserProcess::waitForLine(const QString& prefix, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        qsizetype newline;
        while ((newline = buffer_.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(buffer_.left(newline));
            buffer_.remove(0, newline + 1);
            lines_ << line;
            if (line.startsWith(prefix))
                return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms || !readSome(std::min(left, 100ms)))
            return std::nullopt;
    }
}

HelperHarness::Run HelperHarness::UserProcess::finish(std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && readSome(100ms)) {
    }
    Run run;
    QStringList all = lines_;
    all << QString::fromUtf8(buffer_).split(u'\n');
    run.output = all.join(u'\n').trimmed();
    run.status = waitFor(pid_, 5s);
    if (run.status != -1)
        pid_ = -1;
    return run;
}

QString HelperHarness::makeRootLog(const QString& suffix)
{
    const QString path = QStringLiteral("/var/log/tarnwick-itest-") + tag_ + suffix + QStringLiteral(".log");
    createdFiles_ << path;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("root's log\n");
    file.close();
    ::chown(QFile::encodeName(path).constData(), 0, 0);
    return path;
}

}  // namespace tarnwick::test
