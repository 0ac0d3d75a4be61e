#include "support/PackageKitFixture.h"

#include "uninstaller/SystemPackages.h"
#include "support/PolkitFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace tarnwick::test {
namespace {

const QString kDaemon = QStringLiteral("/usr/libexec/packagekitd");
// polkitd needs an action of the fixture's own to start; PackageKit's actions come with its package.
const QString kPolicy = QStringLiteral(TARNWICK_HELPER_POLICY);
const QString kLock = QStringLiteral("/run/tarnwick-test-packagekit.lock");

int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr, int timeoutMs = 120'000)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// dpkg refuses at once while another process holds its lock; a package run elsewhere ends soon.
int dpkg(const QStringList& arguments, QByteArray* output)
{
    int status = -1;
    for (int attempt = 0; attempt < 60; ++attempt) {
        status = run(QStringLiteral("dpkg"), arguments, output);
        if (status == 0 || !output->contains("lock"))
            break;
        QThread::msleep(1000);
    }
    return status;
}

constexpr char kPrefix[] = "tarnwick-test-";

QStringList purgeArguments(const QStringList& packages)
{
    return QStringList{QStringLiteral("--purge"), QStringLiteral("--force-remove-essential"),
                       QStringLiteral("--force-depends")} +
           packages;
}

// Every fixture purges its packages before it lets the lock go, so one found while the lock is held was left by
// a run that was killed.
void purgeLeftovers()
{
    QByteArray output;
    if (run(QStringLiteral("dpkg-query"), {"-W", "-f=${Package} ${db:Status-Abbrev}\n", kPrefix + QStringLiteral("*")},
            &output) != 0)
        return;  // none known to dpkg
    QStringList left;
    for (const QByteArray& line : output.split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // "un": known by name only, nothing of it on the disk.
        if (fields.size() == 2 && fields[0].startsWith(kPrefix) && fields[1] != "un")
            left << QString::fromUtf8(fields[0]);
    }
    if (!left.isEmpty())
        dpkg(purgeArguments(left), &output);
}

}  // namespace

QString PackageKitFixture::packageName(const QString& what)
{
    return QStringLiteral("tarnwick-test-%1-%2").arg(what).arg(::getpid());
}

bool PackageKitFixture::isInstalled(const QString& package)
{
    QByteArray output;
    return run(QStringLiteral("dpkg-query"), {"-W", "-f=${Status}", package}, &output) == 0 &&
           output.contains("install ok installed");
}

std::expected<std::unique_ptr<PackageKitFixture>, QString> PackageKitFixture::start()
{
    if (::geteuid() != 0)
        return std::unexpected(QStringLiteral("needs root to install packages"));
    if (!QFileInfo(kDaemon).isExecutable())
        return std::unexpected(QStringLiteral("packagekitd is not installed"));
    if (!QFileInfo(QStringLiteral("/usr/bin/dpkg-deb")).isExecutable())
        return std::unexpected(QStringLiteral("dpkg-deb is not installed"));
    std::unique_ptr<PackageKitFixture> fixture(new PackageKitFixture);
    fixture->lockFd_ = ::open(QFile::encodeName(kLock).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fixture->lockFd_ < 0 || ::flock(fixture->lockFd_, LOCK_EX) != 0)
        return std::unexpected(QStringLiteral("cannot lock ") + kLock);
    purgeLeftovers();
    // polkitd runs as its own user and must reach the bus socket: never in a private temporary folder.
    const QByteArray savedTmp = qgetenv("TMPDIR");
    const bool hadTmp = qEnvironmentVariableIsSet("TMPDIR");
    qputenv("TMPDIR", "/tmp");
    auto polkit = PolkitFixture::start(kPolicy);
    if (hadTmp)
        qputenv("TMPDIR", savedTmp);
    else
        qunsetenv("TMPDIR");
    if (!polkit)
        return std::unexpected(polkit.error());
    fixture->polkit_ = std::move(*polkit);
    const PackageKitClient client({.busAddress = fixture->busAddress(), .queryTimeout = std::chrono::seconds(20)});
    const auto answers = [&] {
        const auto reply = client.requiredBy(QStringLiteral("tarnwick-test-nothing;1;all;installed"));
        return reply || reply.error().kind != SystemPackages::Error::Kind::unavailable;
    };
    if (!fixture->polkit_->privateBus() && answers())
        return fixture;
    fixture->daemon_ = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), fixture->busAddress());
    fixture->daemon_->setProcessEnvironment(environment);
    fixture->daemon_->setStandardOutputFile(fixture->work_.filePath(QStringLiteral("packagekitd.log")));
    fixture->daemon_->setStandardErrorFile(fixture->work_.filePath(QStringLiteral("packagekitd.log")),
                                           QIODevice::Append);
    fixture->daemon_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    fixture->daemon_->start(kDaemon, {QStringLiteral("--disable-timer"), QStringLiteral("--keep-environment")});
    if (!fixture->daemon_->waitForStarted(5000))
        return std::unexpected(QStringLiteral("packagekitd did not start"));
    for (int i = 0; !answers(); ++i) {
        if (i == 100)
            return std::unexpected(QStringLiteral("packagekitd does not answer on the bus"));
        QThread::msleep(100);
    }
    return fixture;
}

PackageKitFixture::~PackageKitFixture()
{
    // Dependents first; the test's own packages only, so forcing past their marks harms nothing.
    QByteArray output;
    for (auto it = installed_.crbegin(); it != installed_.crend(); ++it)
        if (isInstalled(*it))
            dpkg(purgeArguments({*it}), &output);
    if (daemon_) {
        daemon_->terminate();
        if (!daemon_->waitForFinished(5000)) {
            daemon_->kill();
            daemon_->waitForFinished(5000);
        }
    }
    polkit_.reset();
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

QString PackageKitFixture::busAddress() const
{
    return polkit_ ? polkit_->busAddress() : QString();
}

std::expected<void, QString> PackageKitFixture::install(const Deb& deb)
{
    const QString root = work_.filePath(QStringLiteral("deb-") + deb.name);
    QDir(root).removeRecursively();
    QDir().mkpath(root + QStringLiteral("/DEBIAN"));
    QByteArray control = "Package: " + deb.name.toUtf8() + "\nVersion: " + deb.version.toUtf8() +
                         "\nArchitecture: all\nMaintainer: Tarnwick tests <tests@localhost>\n"
                         "Description: a package a Tarnwick test made and removes\n";
    if (!deb.depends.isEmpty())
        control += "Depends: " + deb.depends.join(QStringLiteral(", ")).toUtf8() + "\n";
    if (deb.essential)
        control += "Essential: yes\n";
    QFile controlFile(root + QStringLiteral("/DEBIAN/control"));
    if (!controlFile.open(QIODevice::WriteOnly) || controlFile.write(control) != control.size())
        return std::unexpected(QStringLiteral("cannot write the control file"));
    controlFile.close();
    for (auto it = deb.files.cbegin(); it != deb.files.cend(); ++it) {
        const QString path = root + it.key();
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            return std::unexpected(QStringLiteral("cannot write ") + path);
        file.close();
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        if (it.key().startsWith(QLatin1String("/usr/bin/")))
            permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        file.setPermissions(permissions);
    }
    const QString package = work_.filePath(deb.name + QStringLiteral(".deb"));
    QByteArray output;
    if (run(QStringLiteral("dpkg-deb"), {"--root-owner-group", "--build", root, package}, &output) != 0)
        return std::unexpected(QStringLiteral("dpkg-deb: ") + QString::fromUtf8(output));
    installed_ << deb.name;
    if (dpkg({QStringLiteral("-i"), package}, &output) != 0)
        return std::unexpected(QStringLiteral("dpkg -i: ") + QString::fromUtf8(output));
    return {};
}

}  // namespace tarnwick::test
