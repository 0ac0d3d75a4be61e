#pragma once
#include "platform/fs/FileIdentity.h"
#include "scan/SizeAccountant.h"
#include "uninstaller/AppInventory.h"

#include <QFuture>
#include <QList>
#include <QString>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnwick::DirWalker {
class ListingCache;
}

namespace tarnwick {

class FootprintReadings;
struct KnownApp;

// In display order; the raw value is the case name.
enum class FootprintKind {
    appBundle,
    appSupport,
    caches,
    preferences,
    savedState,
    containers,
    groupContainers,
    webData,
    logs,
    backgroundItems,
};

inline constexpr std::array<FootprintKind, 10> allFootprintKinds = {
    FootprintKind::appBundle,       FootprintKind::appSupport, FootprintKind::caches,
    FootprintKind::preferences,     FootprintKind::savedState, FootprintKind::containers,
    FootprintKind::groupContainers, FootprintKind::webData,    FootprintKind::logs,
    FootprintKind::backgroundItems};

QString rawValue(FootprintKind kind);

// One item of an app's footprint: a file or folder, what kind of item it is, its size, and whether it needs the
// helper.
struct FootprintEntry {
    QString path{};
    QString displayPath{};
    FootprintKind kind = FootprintKind::appBundle;
    qint64 sizeBytes = 0;
    bool sizeKnown = true;
    bool isDirectory = false;
    bool needsAdmin = false;
    bool shared = false;
    // Matched only by a name (not by an identifier or the app's own program) and owned by root or a
    // system account other than the user: such an item is never selected by default.
    bool foreignNameMatch = false;
    // Found in a Linux desktop's own folders (the XDG folders, ~/.var/app), not in a Library folder: its
    // section takes the desktop's name for the kind.
    bool desktopPlace = false;
    // The app itself where the flatpak tool or the package manager removes it and asks for an administrator's
    // password to do so (the system's Flatpak installation, a system package): no helper involved.
    bool removerAsksAdmin = false;
    // What its row is called when its path does not say it (a package's files, named by the package).
    QString title{};
    // Taken when the item was found; the uninstall run moves it only while it is still this file.
    std::optional<FileIdentity> identity{};

    bool operator==(const FootprintEntry&) const = default;
};

// The folders a footprint scan searches: the user's home and the system root (production: the home
// and "/").
struct FootprintRoots {
    QString home{};  // empty: the current user's
    QString systemRoot = QStringLiteral("/");
    // The other apps of the list: an item that one of them would claim too is shared.
    QList<AppInventory::AppRecord> listedApps{};
    QStringList searchPath{};  // where launcher commands are looked up; none: $PATH and the home's bin folders
    // Listings shared by the scans of one pass over the apps; none: every folder is listed anew.
    std::shared_ptr<DirWalker::ListingCache> listings{};
    // The launcher entries, units and app names the scans of one pass share; none: this scan's own.
    std::shared_ptr<const FootprintReadings> readings{};
    // The apps whose folders the rule set and the relocation catalogue know; none: no such folders.
    std::shared_ptr<const QList<KnownApp>> knownApps{};
    QString homeOrDefault() const;
    QString system(const QString& relative) const;
};

// Everything one application leaves: its bundle and what it keeps in the user's and the system's
// Library folders.
struct AppFootprint {
    AppInventory::AppRecord app{};
    QList<FootprintEntry> entries{};
    QList<FootprintKind> restrictedKinds{};
    bool isComplete = false;

    // Folders of at most this many allocated bytes are walked once more to see that all of them can be read.
    static constexpr qint64 largestWalkedFolderBytes = 999'999;
    static constexpr qsizetype shortestNormalizedName = 4;
    static constexpr qsizetype teamPrefixLength = 10;

    using Roots = FootprintRoots;

    // Finds and measures what the app leaves below the roots, on the calling thread.
    static AppFootprint scan(const AppInventory::AppRecord& app, const Roots& roots = {});
    // The entries directly inside a folder, each measured.
    static QList<FootprintEntry> listChildren(const QString& path, FootprintKind kind, bool shared,
                                              const QString& home = {});

    // The entry for one path, measured now.
    static FootprintEntry makeEntry(const QString& path, FootprintKind kind, bool shared, const QString& home);
    // The same from a measurement of the path already taken.
    static FootprintEntry entryOf(const QString& path, FootprintKind kind, bool shared, const QString& home,
                                  const SizeAccountant::Measurement& measured);
    // The entry for a system package: its launcher entry's path standing for the package's files.
    static FootprintEntry packageEntry(const AppInventory::AppRecord& app, const QString& home);
    // Whether the user may not remove the item: its folder, or a folder item itself, is not writable.
    static bool needsAdmin(const QString& path);
    // The app's identifiers as names on disk may carry them.
    static QStringList identifiers(const AppInventory::AppRecord& app);
    // Whether a name found in a footprint location is the app's, by the general rule, the group
    // containers' or the diagnostic reports'.
    static bool matches(const QString& name, const AppInventory::AppRecord& app);
    static bool matchesGroupContainer(const QString& name, const AppInventory::AppRecord& app);
    static bool matchesDiagnosticReport(const QString& name, const AppInventory::AppRecord& app);
};

// First arrival wins; later ones are refused.
class FootprintScanCompletionGate {
public:
    bool tryClaim();

private:
    std::mutex lock;
    bool claimed = false;
};

// What happened to the two sides of a race, for those who must know when both are over.
struct FootprintRaceEvents {
    std::function<void(bool byCancellation)> timerEnded;
    std::function<void(bool resultUsed)> scanEnded;
};

inline constexpr std::chrono::seconds footprintScanTimeout{30};

// Runs the operation on a thread of its own at utility priority against a timer on the boot clock.
// The first to finish gives the result: the operation's footprint, or at the time-out an empty one
// with isComplete false. A scan that loses is not stopped; it runs to its end and its result is
// dropped. The scan thread owns its record and operation, so nothing it uses goes away under it.
QFuture<AppFootprint> scan(const AppInventory::AppRecord& record, std::chrono::nanoseconds timeout,
                           std::function<AppFootprint(const AppInventory::AppRecord&)> operation,
                           FootprintRaceEvents events = {});

}  // namespace tarnwick
