#pragma once
#include "rules/CleanupRuleSet.h"

#include <QFuture>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

namespace tarnwick {
class DesktopEntryIndex;
class FlatpakInstallations;
}  // namespace tarnwick

namespace tarnwick::AppCacheDetector {

// An installed application as the detector sees it.
struct InstalledApp {
    QString bundleID;
    QString url;  // the bundle's path
    QString displayName;
    QSet<QString> normalizedNames;
    qint64 componentCount = 0;
    QString lastComponent;
    bool operator==(const InstalledApp&) const = default;
};

// An installed app a cache folder was matched to, and how well.
struct Match {
    InstalledApp app;
    int score = 0;
};

// The per-app cache items found, and the cache folders they claim so that no rule counts them twice.
struct Detection {
    QList<RuleItem> items;
    QSet<QString> claimedCacheNames;
};

inline constexpr qsizetype maxBuckets = 80;

// Where applications and library folders are looked for; the defaults are the system's.
struct Roots {
    QStringList applicationFolders;  // empty: "/Applications", "/System/Applications", <home>/Applications
    // The apps of a Linux desktop beside the bundles: Flatpak apps and launcher entries. With the default
    // application folders and none given, the system's; with folders of a caller's own, only those given.
    const FlatpakInstallations* flatpaks = nullptr;
    const DesktopEntryIndex* desktopEntries = nullptr;
};

// What a detection that found nothing gives.
const Detection& emptyDetection();

// Finds cache and log folders of installed applications that the rule set does not cover. Runs on a
// worker thread; never fails.
QFuture<Detection> detect(const CleanupRuleSet& ruleSet, const QString& home, const Roots& roots = {});
// The same on the calling thread.
Detection detectNow(const CleanupRuleSet& ruleSet, const QString& home, const Roots& roots = {});

// Rule items with the detected actions merged into those naming the same application, then the rest.
QList<RuleItem> merge(const QList<RuleItem>& detected, const QList<RuleItem>& items);

// The letters, marks and digits of the text, in order.
QString alphanumericsOnly(const QString& text);
// Lower-cased, then its letters, marks and digits only: the form folder and app names are compared in.
QString normalizedName(const QString& name);

// The installed apps as the detector sees them: the bundles of the folders, then the Linux apps.
QList<InstalledApp> installedApps(const QString& home, const Roots& roots = {});

// Exposed for tests.
std::optional<int> score(const QString& folderName, const InstalledApp& app);
// The app scoring highest for the folder, the shorter (then smaller) identifier among equals.
std::optional<Match> bestMatch(const QString& folderName, const QList<InstalledApp>& apps);

}  // namespace tarnwick::AppCacheDetector
