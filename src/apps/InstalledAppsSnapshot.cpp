/*
 * Answers questions about installed apps from a hash of identifiers to bundle paths, which is
 * filled at construction and not changed by the methods here.
 */
#include "apps/InstalledAppsSnapshot.h"

#include <QDir>

namespace tarnwick {

InstalledAppsSnapshot::InstalledAppsSnapshot(QHash<QString, QStringList> pathsByIdentifier)
    : paths_(std::move(pathsByIdentifier))
{
}

std::shared_ptr<const InstalledAppsSnapshot> InstalledAppsSnapshot::take(const InstalledApps& source)
{
    return std::make_shared<const InstalledAppsSnapshot>(source.applicationPathsByIdentifier());
}

QStringList InstalledAppsSnapshot::bundleIdentifiersUnder(const QString& root) const
{
    const QString base = QDir::cleanPath(root);
    // The trailing slash keeps "/opt/App" from matching "/opt/AppOld/X.app". The root "/" already
    // ends in one, and a second would match nothing.
    const QString prefix = base == QLatin1String("/") ? base : base + u'/';
    QStringList ids;
    for (auto it = paths_.cbegin(); it != paths_.cend(); ++it) {
        if (it.key().isEmpty())
            continue;
        // An identifier with two matching paths under the root is listed twice.
        for (const QString& path : it.value())
            if (AppBundles::hasAppExtension(path) && path.startsWith(prefix))
                ids << it.key();
    }
    return ids;
}

QStringList InstalledAppsSnapshot::applicationPaths(const QString& bundleIdentifier) const
{
    return bundleIdentifier.isEmpty() ? QStringList() : paths_.value(bundleIdentifier);
}

}  // namespace tarnwick
