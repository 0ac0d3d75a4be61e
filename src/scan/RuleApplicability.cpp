#include "scan/RuleApplicability.h"

#include "core/CompareVersions.h"
#include "platform/home/AppPaths.h"
#include "platform/fs/NativePath.h"
#include "scan/ScanPaths.h"
#include "scan/XdgBaseFolders.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace tarnwick {

bool isApplicable(const RuleItem& item, const QString& osVersion, const QString& region, const InstalledApps& apps,
                  const QString& home)
{
    if (item.minOS && compareVersions(osVersion, *item.minOS) == -1)
        return false;
    if (item.maxOS && compareVersions(osVersion, *item.maxOS) == 1)
        return false;
    if (item.regions && !item.regions->isEmpty() && !item.regions->contains(QStringLiteral("global")) &&
        !item.regions->contains(region))
        return false;
    if (!item.detect)
        return hasExistingPath(item, home);

    const DetectRule& detect = *item.detect;
    const bool namesSomething =
        detect.bundleId || (detect.bundleIds && !detect.bundleIds->isEmpty()) || detect.appPath || detect.minBytes;
    if (!namesSomething)
        return hasExistingPath(item, home);

    for (const QString& identifier : detect.allBundleIds()) {
        if (!apps.applicationPaths(identifier).isEmpty())
            return true;
    }
    if (detect.appPath) {
        // Taken literally: no "~" expansion; links are followed.
        struct stat st {};
        const auto native = nativePath(*detect.appPath);
        if (native && ::stat(native->constData(), &st) == 0)
            return true;
    }
    return detect.minBytes.has_value();
}

bool hasExistingPath(const RuleItem& item, const QString& canonicalHome)
{
    // A linked base folder (~/.cache kept on another disk) counts where a scan would follow it; one it
    // would not follow hides what may be there, which the scan then says rather than leave the item out.
    std::optional<XdgBaseFolders> bases;
    const QString home = canonicalHome.isEmpty() ? ScanPaths::canonicalFolder(AppPaths::homeFolder()) : canonicalHome;
    const auto exists = [&](const QString& value) {
        if (!bases && value.startsWith(QLatin1String("~/.")))
            bases = XdgBaseFolders::of(home);
        if (bases && bases->unfollowed(QDir::cleanPath(ScanPaths::expandTilde(value, home))))
            return true;
        return !ScanPaths::expandPath(value, home, bases ? &*bases : nullptr).isEmpty();
    };
    for (const RuleAction& action : item.actions) {
        // The residue scan also looks at the Flatpak data folders (~/.var/app) beside its own folders.
        if (action.type == ActionType::uninstallresidue && exists(QStringLiteral("~/.var/app")))
            return true;
        for (const RulePath& path : action.paths) {
            if (path.type != PathKind::abs)
                continue;
            if (exists(path.value))
                return true;
        }
    }
    return false;
}

QString osVersionString(const PlatformInfo& platform)
{
    const QStringList pieces = platform.osVersion().split(u'.');
    QStringList numbers;
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        const qint64 number = i < pieces.size() ? pieces[i].toLongLong(&ok) : 0;
        numbers.append(QString::number(ok && number >= 0 ? number : 0));
    }
    return numbers.join(u'.');
}

}  // namespace tarnwick
