/*
 * Lists sub-folders of cache folders that cannot be tied to a running application. The running
 * applications are first reduced to two sets of lower-cased keys, and each folder name is tested
 * against them after the cheaper name and type checks. Folders that pass are only collected during
 * the walk; measuring and sorting happen once at the end.
 */
#include "scan/OtherCachesScanner.h"

#include "scan/SpecialScanSupport.h"
#include "scan/ScanPaths.h"

#include <QDir>

namespace tarnwick::OtherCachesScanner {

namespace {

// "/Applications/Foo.app/" gives "Foo". A name whose only dot is the leading one, such as
// ".hidden", is kept whole.
QString fileNameWithoutExtension(const QString& path)
{
    QString name = path;
    while (name.size() > 1 && name.endsWith(u'/'))
        name.chop(1);
    name = name.section(u'/', -1);
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
}

QString lastComponent(const QString& path)
{
    return path.section(u'/', -1);
}

}  // namespace

// Names are later matched whole, but identifiers also match by dotted prefix. An identifier equal
// to the displayed name is therefore kept out of bundleIDs, where it would claim more folders than
// the name does.
RunningApplicationKeys runningApplicationKeys(const RunningApps& apps)
{
    RunningApplicationKeys keys;
    for (const RunningApp& app : apps.list()) {
        if (!app.bundleIdentifier.isEmpty())
            keys.bundleIDs.insert(app.bundleIdentifier.toLower());
        // Its Flatpak app id and launcher ids name its caches as a bundle identifier would.
        for (const QString& id : app.identifiers)
            if (!id.isEmpty() && id != app.localizedName)
                keys.bundleIDs.insert(id.toLower());
        if (!app.localizedName.isEmpty())
            keys.names.insert(app.localizedName.toLower());
        if (!app.bundlePath.isEmpty()) {
            const QString bundleName = fileNameWithoutExtension(app.bundlePath).toLower();
            if (!bundleName.isEmpty())
                keys.names.insert(bundleName);
        }
    }
    return keys;
}

bool isRunningAppCache(const QString& folderName, const QSet<QString>& bundleIDs, const QSet<QString>& names)
{
    const QString n = folderName.toLower();
    if (names.contains(n))
        return true;
    for (const QString& id : bundleIDs) {
        const QString b = id.toLower();
        // The added dot keeps matches on part boundaries: a running "org.example.editor" claims
        // "org.example" and "org.example.editor.helper", but not "org.example.edit".
        if (b == n || b.startsWith(n + u'.') || n.startsWith(b + u'.'))
            return true;
        const QStringList parts = b.split(u'.', Qt::SkipEmptyParts);
        // The second part stands for the vendor, so "org.mozilla.firefox" claims a folder named
        // "Mozilla". Three parts are required because in "example.editor" the second part is not a
        // vendor.
        if (parts.size() >= 3 && parts[1] == n)
            return true;
    }
    return false;
}

ScanEngine::ScannerOutput scanOtherCaches(const ScanEngine& engine, const RuleAction& action, const RunningApps& apps)
{
    const QStringList excludedList = action.excludedNames.value_or(QStringList());
    const QSet<QString> excluded(excludedList.begin(), excludedList.end());
    const RunningApplicationKeys keys = runningApplicationKeys(apps);
    ScanEngine::ScannerOutput output;
    QStringList folders;  // measured together once all are known

    for (const RulePath& rulePath : action.paths) {
        for (const QString& folder : engine.resolve(rulePath, &output.unreadFolders)) {
            const QStringList entries = SpecialScanSupport::listFolder(engine, folder, output.isIncomplete);
            for (const QString& entry : entries) {
                const QString name = lastComponent(entry);
                if (ScanPaths::isInsideIDECache(QDir::cleanPath(entry)))
                    continue;
                if (name.startsWith(QLatin1String("com.apple.")))
                    continue;
                // Plain files lying in a cache folder are never matched.
                if (!SpecialScanSupport::isFolder(entry))
                    continue;
                // Excluded names must match exactly, including case, unlike the
                // running-application test below.
                if (excluded.contains(name))
                    continue;
                if (isRunningAppCache(name, keys.bundleIDs, keys.names))
                    continue;
                if (engine.isCancelled())
                    break;
                folders.append(entry);
            }
        }
    }
    output.matches = SpecialScanSupport::matchesHoldingData(folders, true);
    SpecialScanSupport::sortLargestFirst(output.matches);
    return output;
}

}  // namespace tarnwick::OtherCachesScanner
