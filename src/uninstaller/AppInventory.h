#pragma once
#include <QCollator>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>
#include <utility>

namespace tarnwick {

class AppBundle;
class FlatpakInstallations;
class SystemPackages;

// The installed applications the uninstaller offers: ".app" bundles in the application folders,
// plus those only the launch-services registry knows, and beside them the apps of a Linux desktop:
// Flatpak apps, AppImages, programs installed into the home and the desktop applications of system
// packages.
namespace AppInventory {

// How an app is installed, and so how it goes.
enum class AppKind {
    bundle,       // an ".app" bundle: to the Trash
    flatpak,      // removed by the flatpak tool from its installation
    appImage,     // one file: to the Trash
    homeProgram,  // a program the user installed into the home: to the Trash
    package,      // a system package: removed by the package manager
};

// Where a record's app comes from, beyond what the bundle fields say.
struct AppSource {
    AppKind kind = AppKind::bundle;
    QStringList identifiers;      // what else it is known by: its Flatpak app id, its launcher ids without ".desktop"
    QString executable;           // its program, every link resolved, when known
    QString desktopEntry;         // its launcher entry
    QString icon;                 // the launcher entry's icon name
    QStringList extraPaths;       // links that lead to the app (an AppImage's), part of it
    QString flatpakInstallation;  // "user" or "system"
    QString flatpakRef;           // "app/<id>/<arch>/<branch>"
    QString packageId;            // PackageKit's id
    qint64 packageBytes = 0;      // allocated bytes of the package's files
    bool operator==(const AppSource&) const = default;
};

// One installed app as the list shows it, with where it came from and its measured size.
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
    AppSource source;

    // The bundle identifier and every other identifier the app is known by.
    QStringList allIdentifiers() const;
    bool operator==(const AppRecord&) const = default;
};

inline const QString registryToolPath = QStringLiteral(
    "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister");
inline const QString ownBundleIdentifier = QStringLiteral("com.hollisk.quorvane");
inline constexpr int deepestLevel = 2;
inline constexpr std::chrono::milliseconds registryTimeout{15'000};

// The Linux sources, each replaceable; none: the system's.
struct LinuxSources {
    bool enabled = true;
    const FlatpakInstallations* flatpaks = nullptr;  // none: the user's (of the home) and the system's
    const SystemPackages* packages = nullptr;        // none: PackageKit on the system bus
    QStringList systemApplicationFolders{};          // none: "applications" of each system data folder
    QStringList appImageFolders{};                   // none: ~/Applications, ~/AppImages, ~/.local/bin
    QStringList searchPath{};                        // none: $PATH, then the home's own bin folders
};

inline const QString ownDesktopId = QStringLiteral("Tarnwick");

// Where and how the inventory looks; the defaults are the production values.
struct Options {
    QStringList roots;  // none: "/Applications", then the home's "Applications"
    QString home;       // empty: the current user's home
    QString ownBundleID = ownBundleIdentifier;
    std::optional<QString> language;  // none: the interface language in effect
    QString registryTool = registryToolPath;
    std::chrono::milliseconds registryTimeout = AppInventory::registryTimeout;
    LinuxSources linuxSources;

    QString homeOrDefault() const;
    QStringList rootsOrDefault() const;
    QString languageOrDefault() const;
};

// What a listing could not look at.
struct Report {
    bool packageManagerAnswered = true;  // false: the system's packages could not be listed
};

// The apps, with what the listing could not look at.
struct Listing {
    QList<AppRecord> apps;
    Report report;
    Listing() = default;
    Listing(QList<AppRecord> listed, Report what = {}) : apps(std::move(listed)), report(what) {}
};

// Walks the roots, adds the registry's extra applications and sorts by display name.
QList<AppRecord> installedApps(const Options& options = {}, Report* report = nullptr);

// The path with the home written as "~"; an empty home means the current user's.
QString displayPath(const QString& path, const QString& home = {});

// The bundles found in the roots (not the registry's), sorted by display name.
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
// Same language; for Chinese, the same script too.
bool localizationMatches(const QString& a, const QString& b);

// When the bundle's executable was last accessed, where its file system records that.
std::optional<QDateTime> lastUsedDate(const AppBundle& bundle);

// The apps of the Linux sources whose bundle identifiers are not in `known`, each identifier once.
QList<AppRecord> linuxApps(const Options& options, QSet<QString> known = {}, Report* report = nullptr);
// The apps of one Linux source each: the Flatpak installations', the AppImages'.
QList<AppRecord> flatpakApps(const Options& options);
QList<AppRecord> appImageApps(const Options& options);
// The user's launcher entries whose program is an executable inside the home, neither an AppImage nor ours.
QList<AppRecord> homePrograms(const Options& options);
// One app per package owning visible system launcher entries; none when no package manager answers.
QList<AppRecord> packageApps(const Options& options, Report* report = nullptr);
// Whether an app known by the identifier is installed: a bundle, a Flatpak app an installation holds, or
// a launcher entry whose program is there (it asks no package manager).
bool isInstalled(const QString& identifier, const Options& options = {});
// Whether what the record was made from is still there: the bundle, the Flatpak app's deployed branch, the
// AppImage, the in-home program and its launcher entry, the package's launcher entry. Asks no package
// manager; a removal through any tool takes the entry with it.
bool isStillInstalled(const AppRecord& record);
// The launcher entry's name in the language: Name[<locale>] of the same language (and, for Chinese,
// the same script), else Name.
QString localizedEntryName(const QString& name, const QMap<QString, QString>& localized, const QString& language);
// The folder an in-home program was installed as: its own folder (or, for ".../<folder>/bin/<program>",
// that folder) when the folder's name is one of the app's names, and it is neither the home, a folder
// programs or the user's files share (~/.local/bin, ~/bin, ~/Applications, the XDG folders), nor a folder
// cleaning never reaches into (~/.ssh, ~/Documents, ...), nor holds one of them; else the program alone.
QString installedItem(const QString& program, const QString& home, const QStringList& names);

// The dot-separated parts as numbers, a part that is not all digits as 0.
QList<qint64> versionComponents(const QString& version);
// -1, 0 or 1, missing parts counting as 0.
int compareVersions(const QList<qint64>& a, const QList<qint64>& b);

// Allocated bytes of the apps themselves, each inode once: the bundle, AppImage, program folder or Flatpak
// deployment with its links, and what a package's files take.
qint64 allocatedBytes(const QList<AppRecord>& records);

// Localized standard order: case-insensitive, digit runs by value.
QCollator displayNameCollator();
void sortByDisplayName(QList<AppRecord>& records);

}  // namespace AppInventory

}  // namespace tarnwick
