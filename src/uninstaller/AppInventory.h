#pragma once
#include <QCollator>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>

namespace tarnwick {

class AppBundle;

// The installed applications the uninstaller offers: ".app" bundles in the application folders,
// plus those only the launch-services registry knows.
namespace AppInventory {

struct AppRecord {
    QString bundleID;
    QString url;  // absolute path of the ".app" bundle
    QString displayName;
    QString version;
    QSet<QString> normalizedNames;
    QString displayPath;
    QStringList rawNames;
    std::optional<QDateTime> lastUsedAt;
    // Filled in once the footprint has been measured.
    qint64 appBytes = 0;
    qint64 dataBytes = 0;
    qint64 sizeBytes = 0;
    bool sizeKnown = false;

    bool operator==(const AppRecord&) const = default;
};

inline const QString registryToolPath = QStringLiteral(
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister");
inline const QString ownBundleIdentifier = QStringLiteral("com.hollisk.quorvane");
inline constexpr int deepestLevel = 2;
inline constexpr std::chrono::milliseconds registryTimeout {15'000};

// Where and how the inventory looks; the defaults are the production values.
struct Options {
    QStringList roots;                // none: "/Applications", then the home's "Applications"
    QString home;                     // empty: the current user's home
    QString ownBundleID = ownBundleIdentifier;
    std::optional<QString> language;  // none: the interface language in effect
    QString registryTool = registryToolPath;
    std::chrono::milliseconds registryTimeout = AppInventory::registryTimeout;

    QString homeOrDefault() const;
    QStringList rootsOrDefault() const;
    QString languageOrDefault() const;
};

// Walks the roots, adds the registry's extra applications and sorts by display name.
QList<AppRecord> installedApps(const Options& options = {});

// The path with the home written as "~"; an empty home means the current user's.
QString displayPath(const QString& path, const QString& home = {});

QList<AppRecord> appsInFolders(const Options& options = {});
void collectApps(const QString& folder, int depth, const QString& ownBundleID, const QString& home,
                 const QString& language, QSet<QString>& seen, QList<AppRecord>& records);
std::optional<AppRecord> makeRecord(const QString& url, const QString& ownBundleID, const QString& home,
                                    const QString& language, QSet<QString>& seen);

QStringList registeredAppURLs(const QString& tool = registryToolPath,
                              std::chrono::milliseconds timeout = AppInventory::registryTimeout);
QStringList parseRegisterDump(const QString& text);
void addRegisteredApps(QList<AppRecord>& records, const QStringList& urls, const Options& options = {});

QString localizedName(const AppBundle& bundle, const QString& fallback, const QString& language);
std::optional<QString> infoPlistStringsName(const AppBundle& bundle, const QString& language);
std::pair<QString, QString> languageAndScript(const QString& code);  // (language, script)
bool localizationMatches(const QString& a, const QString& b);

std::optional<QDateTime> lastUsedDate(const AppBundle& bundle);

QList<qint64> versionComponents(const QString& version);
int compareVersions(const QList<qint64>& a, const QList<qint64>& b);

// Localized standard order: case-insensitive, digit runs by value.
QCollator displayNameCollator();
void sortByDisplayName(QList<AppRecord>& records);

}  // namespace AppInventory

}  // namespace tarnwick
