#include "platform/Launcher.h"

#include "BuildConfig.h"

#include <QDesktopServices>
#include <QDir>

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
    return (isWebLink(url) || isSupportMailLink(url)) && open(url);
}

bool Launcher::openFile(const QString& absolutePath)
{
    if (!QDir::isAbsolutePath(absolutePath) || absolutePath.contains(QChar(0)))
        return false;
    return open(QUrl::fromLocalFile(QDir::cleanPath(absolutePath)));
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
