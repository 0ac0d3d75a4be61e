/*
 * Checks links, paths and bundles, then hands them to the desktop. The public calls of the base
 * class do the checking and choose the fallbacks; the virtual steps behind them only carry out
 * what got through, so a new subclass keeps the same rules. One subclass works through Qt, D-Bus
 * and the gio tool, the other records each request under a mutex and returns preset answers. True
 * means that the request was handed over, not that a window appeared.
 */
#include "platform/gui/Launcher.h"

#include "BuildConfig.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

#include "apps/AppBundle.h"
#include "platform/system/ChildProcess.h"

namespace tarnwick {

bool Launcher::isWebLink(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

QUrl Launcher::supportMailLink()
{
    return QUrl(QStringLiteral("mailto:") + QStringLiteral(TARNWICK_SUPPORT_MAIL));
}

// The whole URL is compared, so a link with "?cc=..." added no longer matches.
bool Launcher::isSupportMailLink(const QUrl& url)
{
    return url.isValid() && url == supportMailLink() && !url.hasQuery() && !url.hasFragment();
}

bool Launcher::openUrl(const QUrl& url)
{
    return accepts(url) && open(url);
}

bool Launcher::openFile(const QString& absolutePath)
{
    // A null character would cut the path short once it is passed on as a C string, and another
    // file would be named.
    if (!QDir::isAbsolutePath(absolutePath) || absolutePath.contains(QChar(0)))
        return false;
    // Goes straight to open(), because accepts() refuses "file:" links; here the URL is built from
    // a checked path.
    return open(QUrl::fromLocalFile(QDir::cleanPath(absolutePath)));
}

bool Launcher::openApplication(const QString& bundlePath, const QStringList& arguments)
{
    const auto bundle = AppBundle::open(bundlePath);
    if (!bundle)
        return false;
    const auto name = bundle->plainName(QStringLiteral("CFBundleExecutable"));
    if (!name)
        return false;
    const QString program = QDir::cleanPath(bundle->path() + QStringLiteral("/Contents/MacOS/") + *name);
    struct stat st {};
    // A link could point anywhere; only the bundle's own regular file is started.
    if (::lstat(QFile::encodeName(program).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return startDetached(program, arguments);
}

bool Launcher::revealInFileManager(const QString& absolutePath)
{
    if (!QDir::isAbsolutePath(absolutePath) || absolutePath.contains(QChar(0)))
        return false;
    // Cleaning drops a trailing slash, which the fallback relies on: for "/a/b/" the folder opened
    // is "/a", where the uncleaned path would give "/a/b".
    const QString clean = QDir::cleanPath(absolutePath);
    if (showItems({QUrl::fromLocalFile(clean)}))
        return true;
    return openFile(QFileInfo(clean).path());
}

bool Launcher::openTrash(const QString& trashFilesFolder)
{
    // The handler is asked for first because openTrashLocation() reports only that the tool
    // started. Without the question, a desktop with no handler would look like a success and the
    // folder would not be opened.
    if (trashLocationHandled() && openTrashLocation())
        return true;
    return openFile(trashFilesFolder);
}

Launcher& Launcher::system()
{
    // Built on the first call with the default options and shared by all callers.
    static DesktopLauncher instance;
    return instance;
}

bool DesktopLauncher::open(const QUrl& url)
{
    return QDesktopServices::openUrl(url);
}

bool DesktopLauncher::startDetached(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // The started program must not read from this process's standard input.
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached();
}

bool DesktopLauncher::showItems(const QList<QUrl>& items)
{
    QStringList uris;
    for (const QUrl& item : items)
        uris << item.toString(QUrl::FullyEncoded);
    // Every file manager that offers this interface answers to the same bus name, so none has to
    // be named here.
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // The method takes two arguments, the URIs and a startup id, so the second is sent even when
    // there is none.
    call << uris << QString();
    // Blocks the calling thread for up to three seconds. An error or a timeout is not a
    // ReplyMessage, and revealInFileManager() then opens the folder instead.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

QStringList DesktopLauncher::toolEnvironment() const
{
    // A given environment is used as it stands, with nothing added; it must bring its own LC_ALL=C
    // for hasDefaultApplication() to recognise the tool's messages.
    if (!options_.environment.isEmpty())
        return options_.environment;
    // What GLib reads to find the desktop's programs and settings, and the session GVfs runs in.
    QStringList environment{QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LC_ALL=C")};
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                             "XDG_CURRENT_DESKTOP", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY",
                             "WAYLAND_DISPLAY"}) {
        const QByteArray value = qgetenv(name);
        // Unset and empty variables look alike here, and both are left out.
        if (!value.isEmpty())
            environment << QString::fromLatin1(name) + u'=' + QFile::decodeName(value);
    }
    return environment;
}

bool DesktopLauncher::hasDefaultApplication(const QString& contentType) const
{
    ChildProcess::Options options;
    options.environment = toolEnvironment();
    options.timeout = std::chrono::seconds(3);
    const auto run = ChildProcess::run(options_.gio, {QStringLiteral("mime"), contentType}, options);
    // A zero exit status alone is not enough; the line naming the default application must be in
    // the output too.
    if (!run || run->exitStatus != 0)
        return false;
    // The messages are GLib's own, untranslated under LC_ALL=C.
    for (const QByteArray& line : run->output.split('\n'))
        if (line.startsWith("Default application for "))
            return true;
    return false;
}

// Runs the tool up to three times in turn, each with a timeout of three seconds, so the answer can
// take about nine.
bool DesktopLauncher::trashLocationHandled()
{
    if (hasDefaultApplication(QStringLiteral("x-scheme-handler/trash")))
        return true;
    ChildProcess::Options options;
    options.environment = toolEnvironment();
    options.timeout = std::chrono::seconds(3);
    // Asking for one attribute shows whether the location is served at all. That helps only if
    // some program opens folders, hence the second condition.
    const auto served = ChildProcess::run(
        options_.gio, {QStringLiteral("info"), QStringLiteral("-a"), QStringLiteral("standard::type"), trashLocation.toString()},
        options);
    return served && served->exitStatus == 0 && hasDefaultApplication(QStringLiteral("inode/directory"));
}

bool DesktopLauncher::openTrashLocation()
{
    // Detached: the file manager it starts outlives the tool.
    QProcess process;
    // Does not go through startDetached(), which has no way to set an environment.
    process.setProgram(options_.gio);
    process.setArguments({QStringLiteral("open"), trashLocation.toString()});
    // The file manager it starts takes the session's whole environment, its language included.
    if (!options_.environment.isEmpty())
        process.setEnvironment(options_.environment);
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached();
}

// Returns a copy made under the lock, so a test can read it while another thread still records.
QList<QStringList> FakeLauncher::started() const
{
    QMutexLocker lock(&mutex_);
    return started_;
}

QList<QList<QUrl>> FakeLauncher::shown() const
{
    QMutexLocker lock(&mutex_);
    return shown_;
}

// The request is recorded even when `succeeds` is false, so failed starts show up in started()
// too.
bool FakeLauncher::startDetached(const QString& program, const QStringList& arguments)
{
    QMutexLocker lock(&mutex_);
    started_.append(QStringList{program} + arguments);
    return succeeds;
}

bool FakeLauncher::showItems(const QList<QUrl>& items)
{
    QMutexLocker lock(&mutex_);
    shown_.append(items);
    return fileManagerAnswers;
}

QList<QUrl> FakeLauncher::opened() const
{
    QMutexLocker lock(&mutex_);
    return opened_;
}

// Links that openUrl() refuses do not get this far, so opened() holds just what passed the checks,
// the Trash location included.
bool FakeLauncher::open(const QUrl& url)
{
    QMutexLocker lock(&mutex_);
    opened_.append(url);
    return succeeds;
}

}  // namespace tarnwick
