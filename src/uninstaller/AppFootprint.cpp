#include "uninstaller/AppFootprint.h"

#include "apps/DesktopEntry.h"
#include "apps/DesktopEntryIndex.h"
#include "platform/fs/DirWalker.h"
#include "platform/fs/DirWalkerPool.h"
#include "apps/LoginItems.h"
#include "platform/fs/StoredFile.h"
#include "uninstaller/SystemPackages.h"
#include "platform/system/UserAccounts.h"
#include "platform/system/Workers.h"
#include "platform/home/XdgDirs.h"
#include "uninstaller/FootprintKnownFolders.h"
#include "uninstaller/FootprintNames.h"
#include "uninstaller/FootprintReadings.h"
#include "rules/AppCacheDetector.h"
#include "scan/SizeAccountant.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QMap>
#include <QPromise>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <vector>
#include <unistd.h>

namespace tarnwick {
namespace {

using AppInventory::AppKind;
using namespace footprint_names;

// Walking threads woken to list a scan's locations ahead of it.
constexpr int listingHelpers = 6;

enum class NameTested { whole, withoutExtension };
enum class Matcher {
    general,
    groupContainer,
    diagnosticReport,
    launcher,  // a desktop entry: by its id, or by the program or Flatpak app it starts
    unit,      // a systemd unit: by its name, or by the program it starts
    icon,      // an icon: by the launcher entry's icon name, or by the app's names
    known,     // a folder the rule set or the relocation catalogue knows for the app
};

struct Location {
    bool inHome;
    const char* relative;
    FootprintKind kind;
    NameTested name;
    Matcher matcher;
};

// Searched in this order; the first location that finds a path decides its kind.
constexpr Location locations[] = {
    {true, "Library/Application Support", FootprintKind::appSupport, NameTested::whole, Matcher::general},
    {false, "Library/Application Support", FootprintKind::appSupport, NameTested::whole, Matcher::general},
    {true, "Library/Caches", FootprintKind::caches, NameTested::whole, Matcher::general},
    {false, "Library/Caches", FootprintKind::caches, NameTested::whole, Matcher::general},
    {true, "Library/Preferences", FootprintKind::preferences, NameTested::withoutExtension, Matcher::general},
    {false, "Library/Preferences", FootprintKind::preferences, NameTested::withoutExtension, Matcher::general},
    {true, "Library/Saved Application State", FootprintKind::savedState, NameTested::whole, Matcher::general},
    {true, "Library/Containers", FootprintKind::containers, NameTested::whole, Matcher::general},
    {true, "Library/Group Containers", FootprintKind::groupContainers, NameTested::whole, Matcher::groupContainer},
    {true, "Library/WebKit", FootprintKind::webData, NameTested::whole, Matcher::general},
    {true, "Library/HTTPStorages", FootprintKind::webData, NameTested::whole, Matcher::general},
    {true, "Library/Cookies", FootprintKind::webData, NameTested::withoutExtension, Matcher::general},
    {true, "Library/Logs", FootprintKind::logs, NameTested::whole, Matcher::general},
    {true, "Library/Logs/DiagnosticReports", FootprintKind::logs, NameTested::whole, Matcher::diagnosticReport},
    {false, "Library/Logs/DiagnosticReports", FootprintKind::logs, NameTested::whole, Matcher::diagnosticReport},
    {true, "Library/LaunchAgents", FootprintKind::backgroundItems, NameTested::withoutExtension, Matcher::general},
    {false, "Library/LaunchAgents", FootprintKind::backgroundItems, NameTested::withoutExtension, Matcher::general},
    {false, "Library/LaunchDaemons", FootprintKind::backgroundItems, NameTested::withoutExtension, Matcher::general},
};

// The places of a Linux desktop, after those above. Folders of the base directories are given by role.
enum class Base { home, config, data, cache, state };
struct LinuxLocation {
    Base base;
    const char* relative;  // below the base folder; empty for the folder itself
    FootprintKind kind;
    NameTested name;
    Matcher matcher;
};

constexpr LinuxLocation linuxLocations[] = {
    {Base::home, ".var/app", FootprintKind::containers, NameTested::whole, Matcher::general},
    {Base::data, "", FootprintKind::appSupport, NameTested::whole, Matcher::general},
    {Base::data, "applications", FootprintKind::appSupport, NameTested::withoutExtension, Matcher::launcher},
    {Base::cache, "", FootprintKind::caches, NameTested::whole, Matcher::general},
    {Base::config, "", FootprintKind::preferences, NameTested::whole, Matcher::general},
    {Base::state, "", FootprintKind::savedState, NameTested::whole, Matcher::general},
    {Base::config, "autostart", FootprintKind::backgroundItems, NameTested::withoutExtension, Matcher::launcher},
    {Base::config, "systemd/user", FootprintKind::backgroundItems, NameTested::withoutExtension, Matcher::unit},
};

// Folders of the base directories that hold what every app shares (launchers, icons, fonts, the Trash,
// the session's own settings): never an app's own data, whatever it is called.
const QSet<QString>& sharedNames(Base base)
{
    static const QSet<QString> data = {"applications",
                                       "icons",
                                       "Trash",
                                       "flatpak",
                                       "mime",
                                       "fonts",
                                       "themes",
                                       "sounds",
                                       "backgrounds",
                                       "desktop-directories",
                                       "keyrings",
                                       "systemd",
                                       "recently-used.xbel",
                                       "gvfs-metadata",
                                       "Tarnwick"};
    static const QSet<QString> config = {
        "autostart", "systemd",    "environment.d", "user-dirs.dirs", "user-dirs.locale", "mimeapps.list", "menus",
        "dconf",     "fontconfig", "gtk-2.0",       "gtk-3.0",        "gtk-4.0",          "Tarnwick"};
    static const QSet<QString> cache = {"thumbnails", "fontconfig", "flatpak", "Tarnwick"};
    static const QSet<QString> none;
    switch (base) {
    case Base::data: return data;
    case Base::config: return config;
    case Base::cache: return cache;
    default: return none;
    }
}

QString parentPath(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

bool exists(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

bool writable(const QString& path)
{
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

// The file a launcher starts names the app: its own program, or its Flatpak app.
bool startsApp(const FootprintReadings::Launcher& launcher, const AppInventory::AppRecord& app)
{
    if (app.source.kind == AppKind::flatpak)
        return launcher.flatpakApp == app.bundleID || launcher.commandFlatpak == app.bundleID;
    return !app.source.executable.isEmpty() && launcher.program == app.source.executable;
}

// What a launcher entry or unit starts, read once for all the apps that ask about one item.
struct Started {
    std::shared_ptr<const FootprintReadings::Launcher> launcher;
    std::shared_ptr<const QString> unitProgram;
};

struct Scanner {
    const AppInventory::AppRecord& app;
    const Targets& targets;
    QStringList searchPath;
    QString home;
    const FootprintReadings& readings;

    Match match(Matcher matcher, const QString& folder, const QString& childName, NameTested tested,
                const Started* started = nullptr) const
    {
        const QString name = tested == NameTested::whole ? childName : withoutExtension(childName);
        switch (matcher) {
        case Matcher::general: return generalMatch(name, app, targets);
        case Matcher::groupContainer: return groupContainerMatch(name, app, targets);
        case Matcher::diagnosticReport: return diagnosticReportMatch(name, targets);
        case Matcher::launcher: {
            if (!childName.endsWith(QLatin1String(".desktop")))
                return Match::none;
            if (const Match byName = generalMatch(name, app, targets); byName != Match::none)
                return byName;
            const auto launcher =
                started ? started->launcher : readings.launcher(folder + u'/' + childName, searchPath);
            return launcher && startsApp(*launcher, app) ? Match::byIdentifier : Match::none;
        }
        case Matcher::unit: {
            if (const Match byName = generalMatch(name, app, targets); byName != Match::none)
                return byName;
            if (!childName.endsWith(QLatin1String(".service")) || app.source.executable.isEmpty())
                return Match::none;
            const auto program =
                started ? started->unitProgram : readings.unitProgram(folder + u'/' + childName, home);
            return program && *program == app.source.executable ? Match::byIdentifier : Match::none;
        }
        case Matcher::icon: {
            if (!app.source.icon.isEmpty() && !app.source.icon.contains(u'/') && name == app.source.icon)
                return Match::byIdentifier;
            return generalMatch(name, app, targets);
        }
        case Matcher::known: return Match::none;  // known by identifiers, never by a name
        }
        return Match::none;
    }
};

struct Claim {
    FootprintKind kind;
    Match match;
    Matcher matcher;
    NameTested tested;
    QString folder;
    QString childName;
    bool desktopPlace = false;
};

int order(FootprintKind kind)
{
    return int(kind);
}

void sortBySizeThenPath(QList<FootprintEntry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const FootprintEntry& a, const FootprintEntry& b) {
        if (a.sizeBytes != b.sizeBytes)
            return a.sizeBytes > b.sizeBytes;
        return a.path < b.path;
    });
}

// Owned by root or a system account, and not by the user running the scan; from the item's lstat.
bool ownedBySystem(const std::optional<struct stat>& st)
{
    if (!st || st->st_uid == ::getuid())
        return false;
    static const uid_t firstLogin = UserAccounts::firstLoginUid();
    return st->st_uid == 0 || st->st_uid < firstLogin;
}

// Whether folders are writable, asked once per folder: the items of a location share their parent.
using WritableFolders = QHash<QString, bool>;

FootprintEntry entryFrom(const QString& path, FootprintKind kind, bool shared, const QString& home,
                         const SizeAccountant::Measurement& measured, WritableFolders* writableFolders);

QString baseFolder(const XdgDirs& dirs, Base base)
{
    switch (base) {
    case Base::home: return dirs.home;
    case Base::config: return dirs.configHome;
    case Base::data: return dirs.dataHome;
    case Base::cache: return dirs.cacheHome;
    case Base::state: return dirs.stateHome;
    }
    return dirs.home;
}

}  // namespace

QString rawValue(FootprintKind kind)
{
    switch (kind) {
    case FootprintKind::appBundle: return QStringLiteral("appBundle");
    case FootprintKind::appSupport: return QStringLiteral("appSupport");
    case FootprintKind::caches: return QStringLiteral("caches");
    case FootprintKind::preferences: return QStringLiteral("preferences");
    case FootprintKind::savedState: return QStringLiteral("savedState");
    case FootprintKind::containers: return QStringLiteral("containers");
    case FootprintKind::groupContainers: return QStringLiteral("groupContainers");
    case FootprintKind::webData: return QStringLiteral("webData");
    case FootprintKind::logs: return QStringLiteral("logs");
    case FootprintKind::backgroundItems: return QStringLiteral("backgroundItems");
    }
    return {};
}

QString FootprintRoots::homeOrDefault() const
{
    return home.isEmpty() ? QDir::homePath() : home;
}

QString FootprintRoots::system(const QString& relative) const
{
    return systemRoot.endsWith(u'/') ? systemRoot + relative : systemRoot + u'/' + relative;
}

namespace {

struct Place {
    QString folder;
    FootprintKind kind;
    NameTested tested;
    Matcher matcher;
    const QSet<QString>* skipped;
};

const QSet<QString> noNames;

// The Library locations first, then the Linux desktop's.
QList<Place> placesOf(const QString& home, const XdgDirs& dirs, const FootprintRoots& roots)
{
    QList<Place> places;
    for (const Location& location : locations) {
        const QString relative = QString::fromLatin1(location.relative);
        const QString folder = location.inHome ? home + u'/' + relative : roots.system(relative);
        places.append({folder, location.kind, location.name, location.matcher, &noNames});
    }
    for (const LinuxLocation& location : linuxLocations) {
        const QString relative = QString::fromLatin1(location.relative);
        const QString base = baseFolder(dirs, location.base);
        const QString folder = relative.isEmpty() ? base : base + u'/' + relative;
        places.append({folder, location.kind, location.name, location.matcher,
                       relative.isEmpty() ? &sharedNames(location.base) : &noNames});
    }
    return places;
}

// One app's scan: what it has claimed, in order. A system package's size comes from the package
// manager. Every other item is measured from the moment it is claimed, on the walking threads, while
// the locations are still being listed.
class FootprintScan {
public:
    FootprintScan(const AppInventory::AppRecord& app, const FootprintRoots& roots)
        : app_(app), roots_(roots), home_(roots.homeOrDefault()), dirs_(XdgDirs::forHome(home_)),
          passListings_(roots.listings.get())
    {
        const Claim bundle{FootprintKind::appBundle, Match::byIdentifier, Matcher::general, NameTested::whole, {}, {}};
        claim(app.url, bundle);
        // An AppImage's links are part of it.
        for (const QString& link : app.source.extraPaths)
            claim(link, bundle);
        // Within a pass every scan reads a launcher entry or unit once; alone, this scan does.
        readings_ = roots.readings ? roots.readings : std::make_shared<const FootprintReadings>();
        targets_ = readings_->targets(app);
        searchPath_ = !roots.searchPath.isEmpty()
                          ? roots.searchPath
                          : DesktopEntries::defaultSearchPath() +
                                QStringList{home_ + QStringLiteral("/.local/bin"), home_ + QStringLiteral("/bin")};
        scanner_.emplace(Scanner{app, *targets_, searchPath_, home_, *readings_});
    }

    void visitPlaces();
    void visitIcons();
    void claimKnownFolders();
    AppFootprint footprint();

private:
    bool isPackage(const QString& path, const Claim& how) const
    {
        return how.kind == FootprintKind::appBundle && app_.source.kind == AppKind::package && path == app_.url;
    }

    void claim(const QString& path, const Claim& how)
    {
        if (claimed_.contains(path))
            return;
        Claim placed = how;
        placed.desktopPlace = desktopPlaces_;
        claimed_.insert(path, placed);
        claimOrder_ << path;
        if (!isPackage(path, how))
            measuredAt_.insert(path, measuring_.add(path));
    }

    // Names only: matching needs no stat of every child, and most children belong to other apps.
    // Through the pass's listings when the caller shares them among its scans.
    std::optional<QStringList> listed(const QString& folder) const
    {
        return DirWalker::listNames(folder, {.skipHidden = true}, passListings_);
    }

    void visit(const QString& folder, const std::optional<QStringList>& children, FootprintKind kind, NameTested tested,
               Matcher matcher, const QSet<QString>& skipped);
    FootprintEntry entryFor(const QString& path, const Claim& how, const QList<SizeAccountant::Measurement>& measured,
                            const QList<std::shared_ptr<const Targets>>& otherTargets,
                            WritableFolders* writableFolders) const;
    bool claimedByAnother(const Claim& how, const QList<std::shared_ptr<const Targets>>& otherTargets) const;

    const AppInventory::AppRecord& app_;
    const FootprintRoots& roots_;
    const QString home_;
    const XdgDirs dirs_;
    DirWalker::ListingCache* const passListings_;
    QMap<QString, Claim> claimed_;
    QList<QString> claimOrder_;
    QSet<FootprintKind> restricted_;
    SizeAccountant::MeasureBatch measuring_;
    QHash<QString, qsizetype> measuredAt_;
    bool desktopPlaces_ = false;  // set once the Library folders are done
    QSet<QString> knownShared_;
    std::shared_ptr<const FootprintReadings> readings_;
    std::shared_ptr<const Targets> targets_;
    QStringList searchPath_;
    std::optional<Scanner> scanner_;
};

void FootprintScan::visit(const QString& folder, const std::optional<QStringList>& children, FootprintKind kind,
                          NameTested tested, Matcher matcher, const QSet<QString>& skipped)
{
    // A location that is there but cannot be listed is restricted; one that is absent is not.
    if (!children) {
        if (exists(folder))
            restricted_.insert(kind);
        return;
    }
    for (const QString& childName : *children) {
        if (skipped.contains(childName))
            continue;
        const Match found = scanner_->match(matcher, folder, childName, tested);
        if (found == Match::none)
            continue;
        claim(folder + u'/' + childName, {kind, found, matcher, tested, folder, childName});
        // A unit goes with the links that enable it.
        if (matcher == Matcher::unit)
            for (const QString& link : LoginItems::enablingLinks(folder, childName))
                claim(link, {kind, found, matcher, tested, folder, childName});
    }
}

void FootprintScan::visitPlaces()
{
    const QList<Place> places = placesOf(home_, dirs_, roots_);
    const qsizetype libraryPlaces = qsizetype(std::size(locations));
    // The kernel's part of a listing dominates the scan: the walking threads list the locations ahead
    // while this thread matches and claims the names in the order of the locations, and what it claims
    // is measured on them meanwhile.
    // Locations a scan of the same pass listed already need no walking thread.
    std::vector<std::optional<QStringList>> listings(std::size_t(places.size()));
    std::vector<std::function<void()>> listingTasks;
    std::vector<std::optional<std::size_t>> taskOf(listings.size());
    for (qsizetype i = 0; i < places.size(); ++i) {
        if (passListings_)
            listings[std::size_t(i)] = DirWalker::cachedNames(places[i].folder, {.skipHidden = true}, *passListings_);
        if (listings[std::size_t(i)])
            continue;
        taskOf[std::size_t(i)] = listingTasks.size();
        listingTasks.emplace_back([&, i] { listings[std::size_t(i)] = listed(places[i].folder); });
    }
    DirWalkerPool::Ahead listing(listingTasks, listingHelpers);
    const auto visitPlace = [&](qsizetype i) {
        if (const auto task = taskOf[std::size_t(i)])
            listing.wait(*task);
        const Place& place = places[i];
        visit(place.folder, listings[std::size_t(i)], place.kind, place.tested, place.matcher, *place.skipped);
    };
    for (qsizetype i = 0; i < libraryPlaces; ++i)
        visitPlace(i);
    if (app_.bundleID == vellumfoldID) {
        const QString fileSystem = roots_.system(QStringLiteral("Library/Filesystems/vellumfold.fs"));
        if (exists(fileSystem))
            claim(fileSystem,
                  {FootprintKind::backgroundItems, Match::byIdentifier, Matcher::general, NameTested::whole, {}, {}});
    }
    desktopPlaces_ = true;
    for (qsizetype i = libraryPlaces; i < places.size(); ++i)
        visitPlace(i);
}

// Icons the app's launcher entry names, in every theme and size of the user's icon folder.
void FootprintScan::visitIcons()
{
    const QString icons = dirs_.dataHome + QStringLiteral("/icons");
    for (const QString& theme : listed(icons).value_or(QStringList()))
        for (const QString& size : listed(icons + u'/' + theme).value_or(QStringList())) {
            const QString folder = icons + u'/' + theme + u'/' + size + QStringLiteral("/apps");
            if (exists(folder))
                visit(folder, listed(folder), FootprintKind::appSupport, NameTested::withoutExtension, Matcher::icon,
                      noNames);
        }
}

// The folders the rule set and the relocation catalogue know for the app by its identifiers, where no
// item found above lies in them or holds them.
void FootprintScan::claimKnownFolders()
{
    if (!roots_.knownApps)
        return;
    for (const footprint_known::KnownFolder& folder :
         footprint_known::knownFolders(app_, *roots_.knownApps, roots_.listedApps, dirs_)) {
        const bool nested = std::any_of(claimOrder_.cbegin(), claimOrder_.cend(), [&](const QString& path) {
            return isWithin(folder.path, path) || isWithin(path, folder.path);
        });
        if (nested)
            continue;
        claim(folder.path, {folder.kind, Match::byIdentifier, Matcher::known, NameTested::whole,
                            parentPath(folder.path), folder.path.section(u'/', -1)});
        if (folder.shared)
            knownShared_.insert(folder.path);
    }
}

bool FootprintScan::claimedByAnother(const Claim& how, const QList<std::shared_ptr<const Targets>>& otherTargets) const
{
    Started started;
    if (how.matcher == Matcher::launcher)
        started.launcher = readings_->launcher(how.folder + u'/' + how.childName, searchPath_);
    else if (how.matcher == Matcher::unit)
        started.unitProgram = readings_->unitProgram(how.folder + u'/' + how.childName, home_);
    for (qsizetype i = 0; i < roots_.listedApps.size(); ++i) {
        const AppInventory::AppRecord& other = roots_.listedApps[i];
        if (other.bundleID == app_.bundleID)
            continue;
        const Scanner otherScanner{other, *otherTargets[i], searchPath_, home_, *readings_};
        if (otherScanner.match(how.matcher, how.folder, how.childName, how.tested, &started) != Match::none)
            return true;
    }
    return false;
}

FootprintEntry FootprintScan::entryFor(const QString& path, const Claim& how,
                                       const QList<SizeAccountant::Measurement>& measured,
                                       const QList<std::shared_ptr<const Targets>>& otherTargets,
                                       WritableFolders* writableFolders) const
{
    FootprintEntry entry;
    if (isPackage(path, how)) {
        entry = AppFootprint::packageEntry(app_, home_);
    } else {
        entry = entryFrom(path, how.kind, how.kind == FootprintKind::groupContainers, home_,
                          measured[measuredAt_[path]], writableFolders);
    }
    // The flatpak tool and the package manager remove the app under their own authorisation, which asks for
    // an administrator for the system's installation and its packages.
    if (how.kind == FootprintKind::appBundle &&
        (app_.source.kind == AppKind::flatpak || app_.source.kind == AppKind::package)) {
        entry.needsAdmin = false;
        entry.removerAsksAdmin =
            app_.source.kind == AppKind::package || app_.source.flatpakInstallation == QLatin1String("system");
    }
    if (how.matcher == Matcher::known) {
        entry.shared = knownShared_.contains(path);
    } else if (how.kind != FootprintKind::appBundle) {
        // What another listed app would claim as well may hold its data: shared, and not ticked.
        if (claimedByAnother(how, otherTargets))
            entry.shared = true;
        entry.foreignNameMatch = how.match == Match::byName && ownedBySystem(measured[measuredAt_[path]].item);
    }
    entry.desktopPlace = how.desktopPlace;
    return entry;
}

AppFootprint FootprintScan::footprint()
{
    QList<std::shared_ptr<const Targets>> otherTargets;
    otherTargets.reserve(roots_.listedApps.size());
    for (const AppInventory::AppRecord& other : roots_.listedApps)
        otherTargets << readings_->targets(other);

    const QList<SizeAccountant::Measurement> measured = measuring_.finish();
    WritableFolders writableFolders;

    AppFootprint footprint;
    footprint.app = app_;
    for (const QString& path : std::as_const(claimOrder_)) {
        const Claim& how = claimed_[path];
        FootprintEntry entry = entryFor(path, how, measured, otherTargets, &writableFolders);
        if (!entry.sizeKnown)
            restricted_.insert(how.kind);
        footprint.entries << std::move(entry);
    }
    std::sort(footprint.entries.begin(), footprint.entries.end(), [](const FootprintEntry& a, const FootprintEntry& b) {
        if (a.kind != b.kind)
            return order(a.kind) < order(b.kind);
        return a.path < b.path;
    });
    for (FootprintKind kind : allFootprintKinds)
        if (restricted_.contains(kind))
            footprint.restrictedKinds << kind;
    footprint.isComplete = true;
    return footprint;
}

}  // namespace

AppFootprint AppFootprint::scan(const AppInventory::AppRecord& app, const Roots& roots)
{
    FootprintScan scan(app, roots);
    scan.visitPlaces();
    scan.visitIcons();
    scan.claimKnownFolders();
    return scan.footprint();
}

FootprintEntry AppFootprint::packageEntry(const AppInventory::AppRecord& app, const QString& home)
{
    FootprintEntry entry;
    entry.path = app.url;
    entry.displayPath = AppInventory::displayPath(app.url, home);
    entry.kind = FootprintKind::appBundle;
    entry.sizeBytes = app.source.packageBytes;
    entry.title = SystemPackages::nameOf(app.source.packageId);
    entry.sizeKnown = true;
    entry.isDirectory = false;
    entry.needsAdmin = false;
    return entry;
}

QList<FootprintEntry> AppFootprint::listChildren(const QString& path, FootprintKind kind, bool shared,
                                                 const QString& home)
{
    QList<FootprintEntry> entries;
    const auto children = DirWalker::list(path);
    if (!children)
        return entries;
    const QString homePath = home.isEmpty() ? QDir::homePath() : home;
    QStringList paths;
    for (const DirWalker::Entry& child : *children)
        paths << child.path;
    const QList<SizeAccountant::Measurement> measured = SizeAccountant::measureAllReporting(paths);
    WritableFolders writableFolders;
    for (qsizetype i = 0; i < paths.size(); ++i)
        entries << entryFrom(paths[i], kind, shared, homePath, measured[i], &writableFolders);
    sortBySizeThenPath(entries);
    return entries;
}

namespace {

// With the item's own lstat, when it could be taken.
bool needsAdminFor(const QString& path, const struct stat* item, WritableFolders* writableFolders = nullptr)
{
    const QString parent = parentPath(path);
    bool parentWritable;
    if (!writableFolders) {
        parentWritable = writable(parent);
    } else if (const auto known = writableFolders->constFind(parent); known != writableFolders->cend()) {
        parentWritable = *known;
    } else {
        parentWritable = writable(parent);
        writableFolders->insert(parent, parentWritable);
    }
    if (!parentWritable)
        return true;
    if (item && S_ISDIR(item->st_mode))
        return !writable(path);
    return false;
}

std::optional<struct stat> lstatOf(const QString& path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

}  // namespace

FootprintEntry AppFootprint::makeEntry(const QString& path, FootprintKind kind, bool shared, const QString& home)
{
    return entryOf(path, kind, shared, home, SizeAccountant::measureReporting(path));
}

FootprintEntry AppFootprint::entryOf(const QString& path, FootprintKind kind, bool shared, const QString& home,
                                     const SizeAccountant::Measurement& measured)
{
    return entryFrom(path, kind, shared, home, measured, nullptr);
}

namespace {

FootprintEntry entryFrom(const QString& path, FootprintKind kind, bool shared, const QString& home,
                         const SizeAccountant::Measurement& measured, WritableFolders* writableFolders)
{
    FootprintEntry entry;
    entry.path = path;
    entry.displayPath = AppInventory::displayPath(path, home);
    entry.kind = kind;
    entry.shared = shared;
    if (const auto identity = fileIdentityOfPath(path))
        entry.identity = *identity;
    entry.sizeBytes = measured.usage.allocatedBytes;
    // The item itself, not what a link names.
    const std::optional<struct stat>& st = measured.item;
    entry.needsAdmin = needsAdminFor(path, st ? &*st : nullptr, writableFolders);
    if (!st)
        return entry;
    entry.isDirectory = S_ISDIR(st->st_mode);
    // The measurement reads everything the walk would; only when it skipped something does the walk
    // decide, since it does not enter names it cannot decode.
    if (entry.isDirectory && entry.sizeBytes <= AppFootprint::largestWalkedFolderBytes && !measured.complete) {
        const DirWalker::Result walk = DirWalker::walk(
            path, {.stopOnError = true}, [](const DirWalker::Entry&) { return DirWalker::Step::Continue; });
        entry.sizeKnown = !walk.error;
    }
    return entry;
}

}  // namespace

bool AppFootprint::needsAdmin(const QString& path)
{
    const std::optional<struct stat> st = lstatOf(path);
    return needsAdminFor(path, st ? &*st : nullptr);
}

QStringList AppFootprint::identifiers(const AppInventory::AppRecord& app)
{
    QStringList out;
    // An AppImage without a launcher entry has a key of its own, which names nothing on disk.
    for (const QString& id : app.allIdentifiers())
        if (!id.startsWith(QLatin1String("appimage:")))
            out << id;
    if (app.bundleID == vellumfoldID)
        out << QStringLiteral("com.ombrelay.app");
    return out;
}

bool AppFootprint::matches(const QString& name, const AppInventory::AppRecord& app)
{
    return generalMatch(name, app, targetsOf(app)) != Match::none;
}

bool AppFootprint::matchesGroupContainer(const QString& name, const AppInventory::AppRecord& app)
{
    return groupContainerMatch(name, app, targetsOf(app)) != Match::none;
}

bool AppFootprint::matchesDiagnosticReport(const QString& name, const AppInventory::AppRecord& app)
{
    return diagnosticReportMatch(name, targetsOf(app)) != Match::none;
}

bool FootprintScanCompletionGate::tryClaim()
{
    std::lock_guard guard(lock);
    if (claimed)
        return false;
    claimed = true;
    return true;
}

namespace {

// One race's shared state; both threads hold it, so it lives until the later of them ends.
struct Race {
    FootprintScanCompletionGate gate;
    QPromise<AppFootprint> promise;
    int cancelTimer = -1;  // eventfd: the scan finished first

    Race() : cancelTimer(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Race()
    {
        if (cancelTimer >= 0)
            ::close(cancelTimer);
    }

    // Only the first arrival resumes the waiter.
    bool resume(AppFootprint footprint)
    {
        if (!gate.tryClaim())
            return false;
        promise.addResult(std::move(footprint));
        promise.finish();
        return true;
    }
};

// Sleeps for the time limit on the boot clock; true when cancelled first.
bool sleepUnlessCancelled(int cancelFd, std::chrono::nanoseconds timeout)
{
    const int timer = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC);
    if (timer < 0)
        return false;
    const auto limit = std::max(timeout, std::chrono::nanoseconds(1));  // zero would disarm the timer
    itimerspec alarm{};
    alarm.it_value.tv_sec = time_t(limit.count() / 1'000'000'000);
    alarm.it_value.tv_nsec = long(limit.count() % 1'000'000'000);
    ::timerfd_settime(timer, 0, &alarm, nullptr);
    bool cancelled = false;
    for (;;) {
        pollfd fds[2] = {{timer, POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        cancelled = ready > 0 && (fds[1].revents & POLLIN);
        break;
    }
    ::close(timer);
    return cancelled;
}

}  // namespace

QFuture<AppFootprint> scan(const AppInventory::AppRecord& record, std::chrono::nanoseconds timeout,
                           std::function<AppFootprint(const AppInventory::AppRecord&)> operation,
                           FootprintRaceEvents events)
{
    auto race = std::make_shared<Race>();
    race->promise.start();
    QFuture<AppFootprint> future = race->promise.future();

    // Both take a thread at once, so the time-out counts from now; each holds the race, so whichever ends
    // last does so against live state, however long after the caller has moved on.
    Workers::runNow(
        [race, record, timeout, events] {
            const bool cancelled = sleepUnlessCancelled(race->cancelTimer, timeout);
            if (!cancelled) {
                AppFootprint empty;
                empty.app = record;
                empty.isComplete = false;
                race->resume(std::move(empty));
            }
            if (events.timerEnded)
                events.timerEnded(cancelled);
        },
        WorkPriority::utility);

    Workers::runNow(
        [race, record, operation = std::move(operation), events] {
            AppFootprint footprint = operation(record);
            const quint64 one = 1;
            (void)!::write(race->cancelTimer, &one, sizeof one);
            const bool used = race->resume(std::move(footprint));
            if (events.scanEnded)
                events.scanEnded(used);
        },
        WorkPriority::utility);

    return future;
}

}  // namespace tarnwick
