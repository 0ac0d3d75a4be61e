#include "uninstaller/AppFootprint.h"

#include "platform/DirWalker.h"
#include "platform/ThreadPriority.h"
#include "rules/AppCacheDetector.h"
#include "scan/SizeAccountant.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QPromise>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>

namespace tarnwick {
namespace {

const QString vellumfoldID = QStringLiteral("com.vellumfold.app");

enum class NameTested { whole, withoutExtension };
enum class Matcher { general, groupContainer, diagnosticReport };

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

QString withoutExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 ? name.left(dot) : name;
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

bool isTeamPrefix(QStringView text)
{
    return text.size() == AppFootprint::teamPrefixLength && std::all_of(text.begin(), text.end(), [](QChar c) {
               return (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
           });
}

bool equalsOrDotted(const QString& name, const QString& identifier)
{
    return name.startsWith(identifier) && (name.size() == identifier.size() || name[identifier.size()] == u'.');
}

enum class Reduced { equal, differs, needsFullForm };

// Whether the name, lower-cased and reduced to its letters and digits, is `target`, compared as it
// reduces: every child of every location passes here and almost none matches. Up to its first
// non-ASCII character a name reduces the same either way, so only a name still equal there needs the
// full Unicode form.
Reduced reducesTo(const QString& name, const QString& target)
{
    qsizetype at = 0;
    for (const QChar c : name) {
        char16_t u = c.unicode();
        if (u >= 0x80)
            return Reduced::needsFullForm;
        if (u >= 'A' && u <= 'Z')
            u += 'a' - 'A';
        else if (!((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')))
            continue;
        if (at == target.size() || target[at] != QChar(u))
            return Reduced::differs;
        ++at;
    }
    return at == target.size() ? Reduced::equal : Reduced::differs;
}

// The normalized names long enough to count, gathered once per scan (iterating the record's set for
// every name would cost more than the comparisons).
QStringList normalizedTargets(const AppInventory::AppRecord& app)
{
    QStringList targets;
    for (const QString& name : app.normalizedNames)
        if (name.size() >= AppFootprint::shortestNormalizedName)
            targets << name;
    return targets;
}

bool normalizedMatch(const QString& name, const AppInventory::AppRecord& app, const QStringList& targets)
{
    bool fullForm = false;
    for (const QString& target : targets) {
        const Reduced reduced = reducesTo(name, target);
        if (reduced == Reduced::equal)
            return true;
        fullForm = fullForm || reduced == Reduced::needsFullForm;
    }
    if (!fullForm)
        return false;
    const QString reduced = AppCacheDetector::alphanumericsOnly(name.toLower());
    return reduced.size() >= AppFootprint::shortestNormalizedName && app.normalizedNames.contains(reduced);
}

bool generalMatch(const QString& name, const AppInventory::AppRecord& app, const QStringList& targets)
{
    const bool vellumfold = app.bundleID == vellumfoldID;
    if (equalsOrDotted(name, app.bundleID) || (vellumfold && equalsOrDotted(name, QStringLiteral("com.ombrelay.app"))))
        return true;
    if (app.rawNames.contains(name))
        return true;
    if (vellumfold && (name == QLatin1String("Vellumfold") || name == QLatin1String("Ombrelay")))
        return true;
    return normalizedMatch(name, app, targets);
}

bool groupContainerMatch(const QString& name, const AppInventory::AppRecord& app, const QStringList& targets)
{
    const bool vellumfold = app.bundleID == vellumfoldID;
    if (vellumfold && name == QLatin1String("group.com.vellumfold.shared"))
        return true;
    QString candidate = name.startsWith(QLatin1String("group.")) ? name.mid(6) : name;
    const qsizetype dot = candidate.indexOf(u'.');
    if (dot > 0 && isTeamPrefix(QStringView(candidate).left(dot)))
        candidate = candidate.mid(dot + 1);
    if (equalsOrDotted(candidate, app.bundleID))
        return true;
    if (vellumfold && equalsOrDotted(candidate, QStringLiteral("com.ombrelay.app")))
        return true;
    return normalizedMatch(candidate, app, targets);
}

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

AppFootprint AppFootprint::scan(const AppInventory::AppRecord& app, const Roots& roots)
{
    const QString home = roots.homeOrDefault();
    QMap<QString, FootprintKind> claimed;
    QList<QString> claimOrder;
    QSet<FootprintKind> restricted;
    auto claim = [&](const QString& path, FootprintKind kind) {
        if (claimed.contains(path))
            return;
        claimed.insert(path, kind);
        claimOrder << path;
    };
    claim(app.url, FootprintKind::appBundle);
    const QStringList targets = normalizedTargets(app);

    for (const Location& location : locations) {
        const QString relative = QString::fromLatin1(location.relative);
        const QString folder = location.inHome ? home + u'/' + relative : roots.system(relative);
        // Names only: matching needs no stat of every child, and most children belong to other apps.
        // A location that is there but cannot be listed is restricted; one that is absent is not.
        const auto children = DirWalker::listNames(folder, {.skipHidden = true});
        if (!children) {
            if (exists(folder))
                restricted.insert(location.kind);
            continue;
        }
        for (const QString& childName : *children) {
            const QString name = location.name == NameTested::whole ? childName : withoutExtension(childName);
            bool found = false;
            switch (location.matcher) {
            case Matcher::general: found = generalMatch(name, app, targets); break;
            case Matcher::groupContainer: found = groupContainerMatch(name, app, targets); break;
            case Matcher::diagnosticReport: found = matchesDiagnosticReport(name, app); break;
            }
            if (found)
                claim(folder + u'/' + childName, location.kind);
        }
    }
    if (app.bundleID == vellumfoldID) {
        const QString fileSystem = roots.system(QStringLiteral("Library/Filesystems/vellumfold.fs"));
        if (exists(fileSystem))
            claim(fileSystem, FootprintKind::backgroundItems);
    }

    AppFootprint footprint;
    footprint.app = app;
    for (const QString& path : std::as_const(claimOrder)) {
        const FootprintKind kind = claimed.value(path);
        FootprintEntry entry = makeEntry(path, kind, kind == FootprintKind::groupContainers, home);
        if (!entry.sizeKnown)
            restricted.insert(kind);
        footprint.entries << std::move(entry);
    }
    std::sort(footprint.entries.begin(), footprint.entries.end(), [](const FootprintEntry& a, const FootprintEntry& b) {
        if (a.kind != b.kind)
            return order(a.kind) < order(b.kind);
        return a.path < b.path;
    });
    for (FootprintKind kind : allFootprintKinds)
        if (restricted.contains(kind))
            footprint.restrictedKinds << kind;
    footprint.isComplete = true;
    return footprint;
}

QList<FootprintEntry> AppFootprint::listChildren(const QString& path, FootprintKind kind, bool shared,
                                                 const QString& home)
{
    QList<FootprintEntry> entries;
    const auto children = DirWalker::list(path);
    if (!children)
        return entries;
    const QString homePath = home.isEmpty() ? QDir::homePath() : home;
    for (const DirWalker::Entry& child : *children)
        entries << makeEntry(child.path, kind, shared, homePath);
    sortBySizeThenPath(entries);
    return entries;
}

namespace {

// With the item's own lstat, when it could be taken.
bool needsAdminFor(const QString& path, const struct stat* item)
{
    if (!writable(parentPath(path)))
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
    FootprintEntry entry;
    entry.path = path;
    entry.displayPath = AppInventory::displayPath(path, home);
    entry.kind = kind;
    entry.shared = shared;
    const SizeAccountant::Measurement measured = SizeAccountant::measureReporting(path);
    entry.sizeBytes = measured.usage.allocatedBytes;
    // The item itself, not what a link names.
    const std::optional<struct stat>& st = measured.item;
    entry.needsAdmin = needsAdminFor(path, st ? &*st : nullptr);
    if (!st)
        return entry;
    entry.isDirectory = S_ISDIR(st->st_mode);
    // The measurement reads everything the walk would; only when it skipped something does the walk
    // decide, since it does not enter names it cannot decode.
    if (entry.isDirectory && entry.sizeBytes <= largestWalkedFolderBytes && !measured.complete) {
        const DirWalker::Result walk = DirWalker::walk(path, {.stopOnError = true},
                                                       [](const DirWalker::Entry&) { return DirWalker::Step::Continue; });
        entry.sizeKnown = !walk.error;
    }
    return entry;
}

bool AppFootprint::needsAdmin(const QString& path)
{
    const std::optional<struct stat> st = lstatOf(path);
    return needsAdminFor(path, st ? &*st : nullptr);
}

QStringList AppFootprint::identifiers(const AppInventory::AppRecord& app)
{
    QStringList out {app.bundleID};
    if (app.bundleID == vellumfoldID)
        out << QStringLiteral("com.ombrelay.app");
    return out;
}

bool AppFootprint::matches(const QString& name, const AppInventory::AppRecord& app)
{
    return generalMatch(name, app, normalizedTargets(app));
}

bool AppFootprint::matchesGroupContainer(const QString& name, const AppInventory::AppRecord& app)
{
    return groupContainerMatch(name, app, normalizedTargets(app));
}

bool AppFootprint::matchesDiagnosticReport(const QString& name, const AppInventory::AppRecord& app)
{
    const QString stem = withoutExtension(name).toLower();
    QStringList candidates = identifiers(app) + app.rawNames;
    if (app.bundleID == vellumfoldID)
        candidates << QStringLiteral("Vellumfold") << QStringLiteral("Ombrelay") << QStringLiteral("VellumfoldExtension")
                   << QStringLiteral("vellumfold-helper");
    for (const QString& raw : std::as_const(candidates)) {
        const QString candidate = raw.toLower();
        if (candidate.isEmpty())
            continue;
        if (stem == candidate || stem.startsWith(candidate + u'_') || stem.startsWith(candidate + u'-'))
            return true;
    }
    return false;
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
    itimerspec alarm {};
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

    std::thread([race, record, timeout, events] {
        const bool cancelled = sleepUnlessCancelled(race->cancelTimer, timeout);
        if (!cancelled) {
            AppFootprint empty;
            empty.app = record;
            empty.isComplete = false;
            race->resume(std::move(empty));
        }
        if (events.timerEnded)
            events.timerEnded(cancelled);
    }).detach();

    std::thread([race, record, operation = std::move(operation), events] {
        ThreadPriority::lowerCurrentThreadToUtility();
        AppFootprint footprint = operation(record);
        const quint64 one = 1;
        (void)!::write(race->cancelTimer, &one, sizeof one);
        const bool used = race->resume(std::move(footprint));
        if (events.scanEnded)
            events.scanEnded(used);
    }).detach();

    return future;
}

}  // namespace tarnwick
