#pragma once
#include "core/LanguageStore.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>

namespace tarnwick::SnapshotScanner {

// One local snapshot of the system disk.
struct LocalSnapshot {
    QString name{};         // as the tool prints it
    QDateTime date{};       // the date-time in the name, local time
    QString description{};  // snapper's description; tmutil has none
    bool operator==(const LocalSnapshot&) const = default;
};

// Why snapshots could not be listed, kept apart from the words so that the GUI thread says it in the UI language.
struct Problem {
    enum class Kind {
        toolMissing,      // subject: the tool's path
        helperRequired,   // snapper's snapshots are read through the helper, which is not enabled
        noConfiguration,  // snapper knows no configuration (no btrfs volume is set up for it)
        configuration,    // subject: the configuration, detail: why it could not be listed
        listing,          // detail: why nothing could be listed (the helper refused, did not answer, ...)
    };
    Kind kind = Kind::toolMissing;
    QString subject;
    QString detail;
    bool operator==(const Problem&) const = default;
};

// The snapshots, and what kept the listing from being complete.
struct Listing {
    QList<LocalSnapshot> snapshots{};  // oldest first
    std::optional<QString> error{};    // the tool's own words (tmutil's listing)
    QList<Problem> problems{};
    bool operator==(const Listing&) const = default;
};

inline const QString defaultTool = QStringLiteral("/usr/bin/tmutil");
inline const QString snapperTool = QStringLiteral("/usr/bin/snapper");
constexpr qsizetype maxOutputBytes = 1024 * 1024;

// The snapshot lines of the tool's output, oldest first; anything else is skipped.
QList<LocalSnapshot> parse(const QString& text);

// Runs the listing tool, stopping it after `timeout`. Blocks the calling thread.
Listing listLocalSnapshots(std::chrono::milliseconds timeout, const QString& tool = defaultTool);

// The helper's listing of snapper's snapshots: every snapshot with a valid name and date, oldest first, its
// description escaped for showing, and what could not be listed.
Listing parseSnapperListing(const QJsonObject& reply);

// A description as it may be shown: line breaks, other control characters and the marks that reorder text
// (bidirectional overrides, isolates and marks) written as escapes, so a snapshot cannot disguise itself.
QString escapedDescription(const QString& text);

// The configurations of `snapper --jsonout list-configs`, each with the subvolume it snapshots; none when the
// output is no such listing.
std::optional<QMap<QString, QString>> parseSnapperConfigs(const QByteArray& output);
// The configurations snapper knows, each with the subvolume it snapshots, as any user may read them; none when
// snapper cannot tell.
std::optional<QMap<QString, QString>> snapperSubvolumes(std::chrono::milliseconds timeout,
                                                        const QString& tool = snapperTool);

// Folders on the volumes that hold the named snapshots: "/" for tmutil's, the configuration's subvolume for
// snapper's; none when the volume of one of them is not known.
std::optional<QStringList> volumesOf(const QStringList& names, std::chrono::milliseconds timeout,
                                     const QString& snapper = snapperTool);

// Whether this system's snapshots are Time Machine's (tmutil is there) rather than snapper's.
bool isTimeMachine(const QString& tool = defaultTool);

// Where this system keeps local snapshots: tmutil where it exists; else snapper, whose snapshots only root may
// read, through the helper (not asked when snapper has no configuration); else the tool is missing.
struct Sources {
    QString tmutil = defaultTool;
    QString snapper = snapperTool;
    std::function<bool()> helperEnabled;
    // The helper's listing reply, or the description of the call's failure.
    std::function<std::expected<QJsonObject, QString>()> helperListing;
};
// The snapshots from the first source there is, or the problem that kept them from being listed.
Listing listOnThisSystem(std::chrono::milliseconds timeout, const Sources& sources);

// The error banner's text for a listing: the tool's words, or each problem in the UI language, one a line.
std::optional<QString> errorText(const Listing& listing, const LanguageStore::Table& texts);

}  // namespace tarnwick::SnapshotScanner
