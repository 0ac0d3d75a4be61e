#include "rules/AppCacheDetector.h"

#include "apps/DesktopEntry.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/FlatpakInstallations.h"
#include "platform/data/Plist.h"
#include "platform/system/Workers.h"
#include "platform/home/XdgDirs.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>

#include <algorithm>

namespace tarnwick::AppCacheDetector {
namespace {

const QStringList kCacheFolderNames = {
    "Cache",         "CachedData",        "Code Cache",      "GPUCache",         "ShaderCache",
    "GrShaderCache", "DawnGraphiteCache", "DawnWebGPUCache", "GraphiteDawnCache"};

const QString kApplePrefix = QStringLiteral("com.apple.");

// Top-level entries of a folder that are real folders (not links), hidden ones skipped, by name.
QList<QFileInfo> folders(const QString& path)
{
    QDir dir(path);
    QList<QFileInfo> list = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::System);
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const QFileInfo& info) {
                                  // QDir::System also lists FIFOs, sockets and devices; only real folders count.
                                  return info.fileName().startsWith(u'.') || info.isSymLink() || !info.isDir();
                              }),
               list.end());
    std::sort(list.begin(), list.end(),
              [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
    return list;
}

std::optional<InstalledApp> readApp(const QString& bundlePath)
{
    const auto plist = Plist::readFile(bundlePath + QStringLiteral("/Contents/Info.plist"));
    if (!plist)
        return std::nullopt;
    const QVariantMap info = plist->toMap();
    const auto text = [&](const char* key) -> QString {
        const QVariant value = info.value(QLatin1String(key));
        return value.typeId() == QMetaType::QString ? value.toString() : QString();
    };
    InstalledApp app;
    app.bundleID = text("CFBundleIdentifier");
    if (app.bundleID.isEmpty())
        return std::nullopt;
    app.url = bundlePath;
    const QString fileName = QFileInfo(bundlePath).completeBaseName();
    const QString display = text("CFBundleDisplayName");
    const QString name = text("CFBundleName");
    app.displayName = !display.isEmpty() ? display : !name.isEmpty() ? name : fileName;
    for (const QString& candidate : {display, name, fileName, text("CFBundleExecutable")}) {
        const QString normalized = normalizedName(candidate);
        if (!normalized.isEmpty())
            app.normalizedNames.insert(normalized);
    }
    const QStringList pieces = app.bundleID.split(u'.', Qt::SkipEmptyParts);
    app.componentCount = pieces.size();
    app.lastComponent = pieces.isEmpty() ? QString() : pieces.last();
    return app;
}

QList<InstalledApp> bundleApps(const QStringList& roots)
{
    QList<InstalledApp> apps;
    QSet<QString> seen;
    for (const QString& root : roots) {
        const QFileInfoList entries =
            QDir(root).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::NoSort);
        for (const QFileInfo& entry : entries) {
            if (entry.fileName().startsWith(u'.') || entry.suffix().toLower() != u"app")
                continue;
            auto app = readApp(entry.filePath());
            if (!app || seen.contains(app->bundleID))
                continue;
            seen.insert(app->bundleID);
            apps.append(std::move(*app));
        }
    }
    return apps;
}

InstalledApp linuxApp(const QString& id, const QString& url, const QString& displayName, const QStringList& names)
{
    InstalledApp app;
    app.bundleID = id;
    app.url = url;
    app.displayName = displayName.isEmpty() ? id : displayName;
    for (const QString& candidate : names) {
        const QString normalized = normalizedName(candidate);
        if (!normalized.isEmpty())
            app.normalizedNames.insert(normalized);
    }
    const QStringList pieces = id.split(u'.', Qt::SkipEmptyParts);
    app.componentCount = pieces.size();
    app.lastComponent = pieces.isEmpty() ? QString() : pieces.last();
    return app;
}

// Flatpak apps by their app id, then the launcher entries whose program is there by their id.
QList<InstalledApp> linuxApps(const FlatpakInstallations* flatpaks, const DesktopEntryIndex* desktopEntries,
                              QSet<QString>& seen)
{
    QList<InstalledApp> apps;
    if (flatpaks)
        for (const FlatpakApp& app : flatpaks->apps()) {
            if (seen.contains(app.id))
                continue;
            seen.insert(app.id);
            apps << linuxApp(app.id, app.deployPath, app.name, {app.name, app.command});
        }
    if (desktopEntries) {
        const QStringList searchPath = DesktopEntries::defaultSearchPath();
        for (const DesktopEntry& entry : desktopEntries->entries()) {
            const QString id = entry.baseId();
            if (!entry.isVisibleApplication() || !entry.flatpakApp.isEmpty() || seen.contains(id) ||
                id == QLatin1String("Tarnwick"))
                continue;
            const QString program = DesktopEntries::locateProgram(entry.program(), searchPath);
            if (program.isEmpty() || !QFileInfo::exists(program))
                continue;
            seen.insert(id);
            apps << linuxApp(id, entry.path, entry.name,
                             QStringList{entry.name, program.section(u'/', -1)} + entry.knownIds());
        }
    }
    return apps;
}

struct Bucket {
    InstalledApp app;
    QStringList dirs;
};

class Buckets {
public:
    bool add(const InstalledApp& app, const QString& dir)
    {
        auto it = buckets_.find(app.bundleID);
        if (it != buckets_.end()) {
            if (!it->dirs.contains(dir))
                it->dirs.append(dir);
            return true;
        }
        if (buckets_.size() >= maxBuckets)
            return false;
        buckets_.insert(app.bundleID, Bucket{app, {dir}});
        return true;
    }
    const QMap<QString, Bucket>& all() const { return buckets_; }

private:
    QMap<QString, Bucket> buckets_;
};

RuleItem itemFor(const Bucket& bucket)
{
    const QString id = QStringLiteral("app.detected.") + bucket.app.bundleID;
    RuleAction action;
    action.id = id + QStringLiteral(".caches");
    action.titleKey = QStringLiteral("act.app-others-caches.title");
    action.type = ActionType::dir;
    action.recommend = true;
    for (const QString& dir : bucket.dirs)
        action.paths.append(RulePath{.type = PathKind::abs, .value = dir, .level = 0});
    RuleItem item;
    item.id = id;
    item.titleKey = bucket.app.displayName;
    item.tipsKey = QString();
    item.recommend = true;
    item.fastmode = false;
    item.showActions = false;
    item.requires_ = PermissionTier::user;
    item.detect = DetectRule{.bundleId = bucket.app.bundleID, .appPath = bucket.app.url};
    item.actions = {action};
    return item;
}

}  // namespace

const Detection& emptyDetection()
{
    static const Detection empty;
    return empty;
}

QString alphanumericsOnly(const QString& text)
{
    QString out;
    // By code point, so letters outside the BMP (CJK extensions and the like) are kept whole.
    for (const char32_t c : text.toUcs4())
        if (QChar::isLetterOrNumber(c) || QChar::isMark(c))
            out.append(QString::fromUcs4(&c, 1));
    return out;
}

QString normalizedName(const QString& name)
{
    return alphanumericsOnly(name.toLower());
}

std::optional<int> score(const QString& folderName, const InstalledApp& app)
{
    const QString normalized = normalizedName(folderName);
    if (normalized.isEmpty())
        return std::nullopt;
    const QString lower = folderName.toLower();
    const QString id = app.bundleID.toLower();
    if (lower == id)
        return 100;
    if (lower.startsWith(id + u'.'))
        return 94;
    if (app.normalizedNames.contains(normalized))
        return 88;
    if (app.componentCount > 2 && app.lastComponent.size() > 2 && normalizedName(app.lastComponent) == normalized)
        return 84;
    return std::nullopt;
}

std::optional<Match> bestMatch(const QString& folderName, const QList<InstalledApp>& apps)
{
    std::optional<Match> best;
    for (const InstalledApp& app : apps) {
        const auto s = score(folderName, app);
        if (!s)
            continue;
        const bool better = !best || *s > best->score ||
                            (*s == best->score &&
                             (app.bundleID.size() < best->app.bundleID.size() ||
                              (app.bundleID.size() == best->app.bundleID.size() && app.bundleID < best->app.bundleID)));
        if (better)
            best = Match{app, *s};
    }
    return best;
}

QList<InstalledApp> installedApps(const QString& homeFolder, const Roots& roots)
{
    const QString home = QDir::cleanPath(homeFolder);
    const bool system = roots.applicationFolders.isEmpty();
    const QStringList appRoots = system ? QStringList{"/Applications", "/System/Applications", home + "/Applications"}
                                        : roots.applicationFolders;
    QList<InstalledApp> apps = bundleApps(appRoots);
    QSet<QString> seen;
    for (const InstalledApp& app : std::as_const(apps))
        seen.insert(app.bundleID);
    const FlatpakInstallations* flatpaks = roots.flatpaks ? roots.flatpaks
                                           : system       ? &FlatpakInstallations::system()
                                                          : nullptr;
    const DesktopEntryIndex* entries = roots.desktopEntries ? roots.desktopEntries
                                       : system             ? &DesktopEntryIndex::system()
                                                            : nullptr;
    apps += linuxApps(flatpaks, entries, seen);
    return apps;
}

Detection detectNow(const CleanupRuleSet& ruleSet, const QString& homeFolder, const Roots& roots)
{
    // Paths go into rule items as written; "/home/u/" must not give "/home/u//Library/...".
    const QString home = QDir::cleanPath(homeFolder);
    const XdgDirs dirs = XdgDirs::forHome(home);
    QList<InstalledApp> apps = installedApps(home, roots);
    apps.erase(std::remove_if(apps.begin(), apps.end(),
                              [](const InstalledApp& app) { return app.bundleID.startsWith(kApplePrefix); }),
               apps.end());
    if (apps.isEmpty())
        return emptyDetection();

    QSet<QString> coveredNames;
    QSet<QString> coveredApps;
    bool foundOtherCaches = false;
    for (const RuleCategory& category : ruleSet.categories)
        for (const RuleItem& item : category.items) {
            for (const QString& id : item.bundleIds())
                coveredApps.insert(id);
            for (const RuleAction& action : item.actions)
                if (!foundOtherCaches && action.type == ActionType::othercaches) {
                    foundOtherCaches = true;
                    if (action.excludedNames)
                        coveredNames = QSet<QString>(action.excludedNames->begin(), action.excludedNames->end());
                }
        }

    Detection detection;
    Buckets buckets;
    // The user's cache folder: the Library's, and on a Linux desktop the XDG one.
    for (const QString& cacheFolder : {home + "/Library/Caches", dirs.cacheHome}) {
        for (const QFileInfo& entry : folders(cacheFolder)) {
            const QString name = entry.fileName();
            if (name.startsWith(kApplePrefix) || coveredNames.contains(name))
                continue;
            const auto match = bestMatch(name, apps);
            if (!match || coveredApps.contains(match->app.bundleID))
                continue;
            if (buckets.add(match->app, entry.filePath()))
                detection.claimedCacheNames.insert(name);
        }
    }
    // A Flatpak app keeps its cache in its own data folder, named by its app id.
    for (const QFileInfo& entry : folders(home + "/.var/app")) {
        const auto match = bestMatch(entry.fileName(), apps);
        if (!match || match->score < 100 || coveredApps.contains(match->app.bundleID))
            continue;
        const QFileInfo cache(entry.filePath() + QStringLiteral("/cache"));
        if (cache.isDir() && !cache.isSymLink())
            buckets.add(match->app, cache.filePath());
    }
    // Application support: the Library's, and the XDG configuration and data folders (where Electron and
    // Chromium-based apps keep the same cache folders).
    for (const QString& supportFolder : {home + "/Library/Application Support", dirs.configHome, dirs.dataHome}) {
        for (const QFileInfo& entry : folders(supportFolder)) {
            if (entry.fileName().startsWith(kApplePrefix))
                continue;
            const auto match = bestMatch(entry.fileName(), apps);
            if (!match)
                continue;
            for (const QString& cacheName : kCacheFolderNames) {
                const QFileInfo sub(entry.filePath() + u'/' + cacheName);
                if (sub.isDir() && !sub.isSymLink())
                    buckets.add(match->app, sub.filePath());
            }
        }
    }
    for (const QFileInfo& entry : folders(home + "/Library/Logs")) {
        if (entry.fileName().startsWith(kApplePrefix))
            continue;
        if (const auto match = bestMatch(entry.fileName(), apps))
            buckets.add(match->app, entry.filePath());
    }

    for (const Bucket& bucket : buckets.all())
        detection.items.append(itemFor(bucket));
    std::sort(detection.items.begin(), detection.items.end(), [](const RuleItem& a, const RuleItem& b) {
        return a.titleKey != b.titleKey ? a.titleKey < b.titleKey : a.id < b.id;
    });
    return detection;
}

QFuture<Detection> detect(const CleanupRuleSet& ruleSet, const QString& home, const Roots& roots)
{
    return Workers::compute([ruleSet, home, roots] { return detectNow(ruleSet, home, roots); });
}

QList<RuleItem> merge(const QList<RuleItem>& detected, const QList<RuleItem>& items)
{
    QList<RuleItem> remaining = detected;
    QList<RuleItem> merged;
    for (RuleItem item : items) {
        const QStringList ids = item.bundleIds();
        if (!ids.isEmpty()) {
            const auto found = std::find_if(remaining.begin(), remaining.end(), [&](const RuleItem& candidate) {
                const QStringList own = candidate.bundleIds();
                return std::any_of(own.begin(), own.end(), [&](const QString& id) { return ids.contains(id); });
            });
            if (found != remaining.end()) {
                for (const RuleAction& action : found->actions) {
                    const bool known = std::any_of(item.actions.begin(), item.actions.end(),
                                                   [&](const RuleAction& a) { return a.id == action.id; });
                    if (!known)
                        item.actions.append(action);
                }
                remaining.erase(found);
            }
        }
        merged.append(std::move(item));
    }
    merged.append(remaining);
    return merged;
}

}  // namespace tarnwick::AppCacheDetector
