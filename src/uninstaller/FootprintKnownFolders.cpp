/*
 * Finds the folders in the home that a catalogue of known apps assigns to one app. The app's
 * identifiers pick its catalogue entries; each existing folder of those gets its kind from the
 * base folder around it and is then widened towards the maker's folder. Other listed apps and the
 * folders of the remaining catalogue entries limit that widening. An entry that also matches
 * another listed app outside Flatpak marks its folder as shared.
 */
#include "uninstaller/FootprintKnownFolders.h"

#include "rules/AppCacheDetector.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <sys/stat.h>

namespace tarnwick::footprint_known {
namespace {

using AppInventory::AppKind;
using AppInventory::AppRecord;

QString parentOf(const QString& path)
{
    // "/a/b" gives "/a"; "/a" and a path without a slash both give "/".
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

bool exists(const QString& path)
{
    // lstat does not follow links, so a link whose target is gone still counts as existing. Any
    // failure, such as a denied lookup, counts as absent.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

QString reduced(const QString& name)
{
    return AppCacheDetector::alphanumericsOnly(name.toLower());
}

// The maker's part of reverse-domain identifiers: "mozilla" of "org.mozilla.firefox".
void addVendors(const QStringList& ids, QSet<QString>& vendors)
{
    for (const QString& id : ids) {
        // With fewer than three parts the second may be the app's own name, so "mozilla.firefox"
        // yields no maker.
        const QStringList parts = id.split(u'.');
        if (parts.size() >= 3 && !parts[1].isEmpty())
            vendors.insert(reduced(parts[1]));
    }
}

// Which base folder holds `path`, and the kind of what lies in it.
std::pair<QString, FootprintKind> baseOf(const QString& path, const XdgDirs& dirs)
{
    const std::pair<QString, FootprintKind> bases[] = {{dirs.cacheHome, FootprintKind::caches},
                                                       {dirs.stateHome, FootprintKind::savedState},
                                                       {dirs.dataHome, FootprintKind::appSupport},
                                                       {dirs.configHome, FootprintKind::preferences}};
    // The first base that holds the path wins. ~/.mozilla/firefox lies in none of the usual four
    // and gets the home as its base, which later limits how far it may widen.
    for (const auto& base : bases)
        if (isStrictlyWithin(path, base.first))
            return base;
    return {dirs.home, FootprintKind::appSupport};
}

}  // namespace

QStringList appIds(const AppRecord& app)
{
    QStringList ids = app.allIdentifiers();
    if (app.source.kind != AppKind::flatpak && !app.source.executable.isEmpty())
        ids << app.source.executable.section(u'/', -1);
    return ids;
}

QList<KnownFolder> knownFolders(const AppRecord& app, const QList<KnownApp>& known, const QList<AppRecord>& listedApps,
                                const XdgDirs& dirs)
{
    QList<KnownFolder> found;
    if (app.source.kind == AppKind::flatpak)
        return found;
    const QStringList ids = appIds(app);
    // These point into `known`, and the later contains(&k) compares addresses, so both loops must
    // walk that same list by reference.
    QList<const KnownApp*> mine;
    QStringList othersFolders;  // of the known apps this one is not
    for (const KnownApp& k : known) {
        if (k.isKnownAs(ids))
            mine << &k;
        else
            othersFolders += KnownAppFolders::nativeFolders(k, dirs.home);
    }
    if (mine.isEmpty())
        return found;

    QSet<QString> vendors;
    addVendors(ids, vendors);
    for (const KnownApp* k : std::as_const(mine))
        addVendors(k->ids, vendors);
    // Makers another listed app comes from, and which of this app's known apps another listed app is too.
    QSet<QString> otherVendors;
    QSet<const KnownApp*> sharedKnown;
    for (const AppRecord& other : listedApps) {
        // The app itself may be listed; its own maker would then count as another app's and stop
        // every widening.
        if (other.bundleID == app.bundleID)
            continue;
        const QStringList otherIds = appIds(other);
        addVendors(otherIds, otherVendors);
        for (const KnownApp& k : known)
            if (k.isKnownAs(otherIds)) {
                addVendors(k.ids, otherVendors);
                // Another app that is a Flatpak still adds its makers above, but does not make the
                // folder shared, as its data lies in its own container.
                if (other.source.kind != AppKind::flatpak && mine.contains(&k))
                    sharedKnown.insert(&k);
            }
    }

    for (const KnownApp* k : std::as_const(mine))
        for (QString path : KnownAppFolders::nativeFolders(*k, dirs.home)) {
            if (!exists(path))
                continue;
            const auto [base, kind] = baseOf(path, dirs);
            // Up to the maker's folder while nothing of another app can lie in it.
            for (QString parent = parentOf(path); isStrictlyWithin(parent, base); parent = parentOf(path)) {
                // For ~/.mozilla/firefox the parent ~/.mozilla reduces to "mozilla", a maker of
                // this app, so the path moves up to it. The next parent is the home, which is not
                // strictly within itself, and the loop ends.
                const QString vendor = reduced(parent.section(u'/', -1));
                // Folders of other catalogue entries count here whether or not those apps are
                // listed, and nothing here checks that the folders exist.
                const bool othersInside = std::any_of(othersFolders.begin(), othersFolders.end(),
                                                      [&](const QString& f) { return isWithin(f, parent); });
                if (!vendors.contains(vendor) || otherVendors.contains(vendor) || othersInside)
                    break;
                path = parent;
            }
            // Two folders of one maker can both widen to the same parent, which must appear once
            // in the result.
            const auto same = [&](const KnownFolder& f) { return f.path == path; };
            if (std::none_of(found.begin(), found.end(), same))
                found.append({path, kind, sharedKnown.contains(k)});
        }
    return found;
}

}  // namespace tarnwick::footprint_known
