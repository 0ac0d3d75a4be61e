#include "platform/Launcher.h"

#include "BuildConfig.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>

#include "platform/AppBundle.h"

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
    if (!QDir::isAbsolutePath(absolutePath) || absolutePath.contains(QChar(0)))
        return false;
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
    const QString clean = QDir::cleanPath(absolutePath);
    if (showItems({QUrl::fromLocalFile(clean)}))
        return true;
    return openFile(QFileInfo(clean).path());
}

Launcher& Launcher::system()
{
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
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached();
}

bool DesktopLauncher::showItems(const QList<QUrl>& items)
{
    QStringList uris;
    for (const QUrl& item : items)
        uris << item.toString(QUrl::FullyEncoded);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << uris << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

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

bool FakeLauncher::open(const QUrl& url)
{
    QMutexLocker lock(&mutex_);
    opened_.append(url);
    return succeeds;
}

}  // namespace tarnwick
