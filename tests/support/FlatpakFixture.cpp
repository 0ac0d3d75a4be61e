#include "support/FlatpakFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace tarnwick::test {
namespace {

const QString kTool = QStringLiteral("/usr/bin/flatpak");
const QString kRuntime = QStringLiteral("org.tarnwick.TestPlatform");
const QString kRemote = QStringLiteral("tarnwick-test");

bool write(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

}  // namespace

bool flatpakAvailable()
{
    return QFileInfo(kTool).isExecutable();
}

QProcessEnvironment FlatpakFixture::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home_);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home_ + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home_ + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home_ + QStringLiteral("/.cache"));
    environment.remove(QStringLiteral("FLATPAK_USER_DIR"));
    return environment;
}

int FlatpakFixture::flatpak(const QStringList& arguments, QByteArray* output) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(kTool, arguments);
    if (!process.waitForFinished(120'000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

std::expected<std::unique_ptr<FlatpakFixture>, QString> FlatpakFixture::create(const QString& work, const QString& home)
{
    if (!flatpakAvailable())
        return std::unexpected(QStringLiteral("the flatpak tool is not installed"));
    std::unique_ptr<FlatpakFixture> fixture(new FlatpakFixture);
    fixture->work_ = work;
    fixture->home_ = home;
    fixture->repo_ = work + QStringLiteral("/repo");
    QByteArray output;
    if (fixture->flatpak({QStringLiteral("--default-arch")}, &output) != 0)
        return std::unexpected(QStringLiteral("flatpak --default-arch: ") + QString::fromUtf8(output));
    fixture->arch_ = QString::fromUtf8(output).trimmed();

    // A runtime of nothing but its metadata and one file: the apps bring what they run.
    const QString runtime = work + QStringLiteral("/runtime");
    if (!write(runtime + QStringLiteral("/metadata"),
               QStringLiteral("[Runtime]\nname=%1\nruntime=%1/%2/1\nsdk=%1/%2/1\n")
                   .arg(kRuntime, fixture->arch_)
                   .toUtf8()) ||
        !write(runtime + QStringLiteral("/usr/share/tarnwick-test"), "runtime\n") || !QDir().mkpath(runtime + "/files"))
        return std::unexpected(QStringLiteral("cannot write the runtime"));
    const auto step = [&](const QStringList& arguments) -> std::expected<void, QString> {
        QByteArray out;
        if (fixture->flatpak(arguments, &out) != 0)
            return std::unexpected(QStringLiteral("flatpak %1: %2").arg(arguments.join(u' '), QString::fromUtf8(out)));
        return {};
    };
    for (const QStringList& arguments : {QStringList{"build-export", "--runtime", fixture->repo_, runtime, "1"},
                                         QStringList{"--user", "remote-add", "--no-gpg-verify", "--if-not-exists",
                                                     kRemote, "file://" + fixture->repo_},
                                         QStringList{"--user", "install", "-y", "--noninteractive", kRemote, kRuntime}})
        if (auto done = step(arguments); !done)
            return std::unexpected(done.error());
    return fixture;
}

FlatpakFixture::~FlatpakFixture() = default;

std::expected<void, QString> FlatpakFixture::install(const App& app)
{
    const QString build = work_ + QStringLiteral("/build-") + app.id;
    QByteArray out;
    if (flatpak({"build-init", build, app.id, kRuntime, kRuntime, "1"}, &out) != 0)
        return std::unexpected(QStringLiteral("build-init: ") + QString::fromUtf8(out));
    const QString files = build + QStringLiteral("/files");
    QDir().mkpath(files + QStringLiteral("/bin"));
    const QString command = files + QStringLiteral("/bin/") + app.command;
    if (!QFile::copy(app.program, command))
        return std::unexpected(QStringLiteral("cannot copy ") + app.program);
    QFile::setPermissions(command,
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    write(files + QStringLiteral("/share/applications/") + app.id + QStringLiteral(".desktop"),
          QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nIcon=%3\n")
              .arg(app.name, app.command, app.id)
              .toUtf8());
    write(files + QStringLiteral("/share/metainfo/") + app.id + QStringLiteral(".metainfo.xml"),
          QStringLiteral("<?xml version=\"1.0\"?>\n<component type=\"desktop-application\"><id>%1</id><name>%2</name>"
                         "<releases><release version=\"%3\" date=\"2025-01-01\"/></releases></component>\n")
              .arg(app.id, app.name, app.version)
              .toUtf8());
    for (const QStringList& arguments : {QStringList{"build-finish", build, "--command=" + app.command},
                                         QStringList{"build-export", repo_, build, "stable"},
                                         QStringList{"--user", "install", "-y", "--noninteractive", kRemote, app.id}}) {
        if (flatpak(arguments, &out) != 0)
            return std::unexpected(QStringLiteral("flatpak %1: %2").arg(arguments.join(u' '), QString::fromUtf8(out)));
    }
    return {};
}

QStringList FlatpakFixture::installedApps() const
{
    QByteArray output;
    if (flatpak({"--user", "list", "--app", "--columns=application"}, &output) != 0)
        return {QStringLiteral("flatpak list failed")};
    QStringList ids;
    for (const QString& line : QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts))
        ids << line.trimmed();
    ids.sort();
    return ids;
}

}  // namespace tarnwick::test
