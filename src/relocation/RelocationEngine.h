#pragma once
#include <QString>
#include <QStringList>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "core/CancellationFlag.h"
#include "platform/fs/FileIdentity.h"
#include "platform/system/FolderUsers.h"
#include "platform/fs/MountInfo.h"
#include "apps/RunningApps.h"
#include "relocation/RelocationCatalog.h"
#include "relocation/RelocationFileOps.h"
#include "relocation/RelocationJournal.h"
#include "relocation/RelocationLedger.h"

namespace tarnwick {

enum class RelocationPhase { copying, verifying, linking, cleaningUp };
// The phase's name in logs ("copying", "verifying", "linking", "cleaningUp").
QString relocationPhaseName(RelocationPhase phase);

// Called on the engine's thread with a fraction from 0 to 1.
using RelocationProgress = std::function<void(RelocationPhase phase, double fraction)>;

// The state of a moved folder: its link, its source and its target.
struct RelocationHealth {
    enum class Kind { volumeMissing, ok, linkMissing, linkBroken, sourceMissing, targetMissing };
    Kind kind = Kind::ok;
    QString volumeName;  // volumeMissing only

    static RelocationHealth of(Kind kind, QString volumeName = {}) { return {kind, std::move(volumeName)}; }
    bool operator==(const RelocationHealth& other) const
    {
        return kind == other.kind && (kind != Kind::volumeMissing || volumeName == other.volumeName);
    }
};

// Why a move or a rollback failed.
struct RelocationError {
    enum class Kind {
        appRunning,
        insufficientSpace,
        copyFailed,
        verificationFailed,
        linkFailed,
        badDestination,
        sameVolume,
        pathOverlap,
        cancelled,
        sourceMissing,
        alreadyMigrated,
        targetExists,
        targetMissing,
        sourceIsRealDirectory,
        sourceHoldsMount,       // text: the mount point inside the data
        folderInUse,            // text: the process's name
        journalFailed,          // text: why the ledger could not be written
        busyElsewhere,          // another window (or process) of this app owns the ledger or the folder now
        specialFiles,           // text: the pipes, sockets and devices inside, which a copy cannot hold
        homeInsufficientSpace,  // needed, available: on the disk of the data folder's place, for a rollback
        volumeDisconnected,     // text: the disk's name; it went while the data was copied
        ledgerLockRefused,      // text: the lock file of the ledger and why it cannot be used
    };
    Kind kind = Kind::copyFailed;
    // appRunning: the app's name; copyFailed, linkFailed: the error's description; verify text; see the kinds
    QString text;
    std::int64_t needed = 0;
    std::int64_t available = 0;
    // Set when the data could be put back in neither place: where the verified copy and the original are now.
    QStringList keptPaths;

    static RelocationError of(Kind kind, QString text = {}) { return {kind, std::move(text), 0, 0, {}}; }
    // The key of the kind's text in the language tables.
    QString descriptionKey() const;
    // The localised text, by the direct lookup (no English fallback).
    QString errorDescription() const;
    bool operator==(const RelocationError&) const = default;
};

// What the engine works through; the defaults are the real system.
struct RelocationEnvironment {
    std::shared_ptr<const MountInfo> mounts = MountInfo::system();
    std::shared_ptr<const RunningApps> runningApps{std::shared_ptr<const RunningApps>{}, &RunningApps::system()};
    std::shared_ptr<RelocationFileOps> fileOps = PosixRelocationFileOps::shared();
    std::shared_ptr<const FolderUsers> folderUsers{std::shared_ptr<const FolderUsers>{}, &FolderUsers::system()};
    // Where a migration or rollback journals its steps; none: not journalled (nothing recovers it).
    std::shared_ptr<RelocationJournal> journal;
};

// What a rollback that brought the data home could not remove: the copy on the disk (a disk that turned
// read-only, or went). It stays journalled, and a later load removes it.
struct RelocationLeftover {
    QString path;
    int error = 0;
    bool operator==(const RelocationLeftover&) const = default;
};

namespace RelocationEngine {

enum class ItemKind { file, directory, symlink, other, missing };

inline const QString migrationFolderName = QString::fromUtf8("Hollisk 数据迁移");

// Copies `dataURL` into "<destinationRoot>/Hollisk 数据迁移/<id>/<name>", proves the copy equal, and leaves a
// symbolic link to it where the folder was. Blocks for the whole copy. Hard links inside the folder stay links
// in the copy; the files whose links reach outside it, copied on their own, are added to `linkedOutside`.
std::expected<RelocationRecord, RelocationError>
migrate(const RelocationRule& rule, const QString& dataURL, const QString& destinationRoot, const QString& home,
        const CancellationFlag& cancellation, const RelocationProgress& progress,
        const RelocationEnvironment& environment = {}, QStringList* linkedOutside = nullptr);

// Brings the data of `record` back to its source path and removes the external copy. Acts only on a record
// whose source is a catalogue folder of its app below `home` and whose target lies in the migration folder.
std::expected<std::optional<RelocationLeftover>, RelocationError>
restore(const RelocationRecord& record, const QString& home, const CancellationFlag& cancellation,
        const RelocationProgress& progress, const RelocationEnvironment& environment = {});

// Puts the link back (to the target's current mount); the same record checks as `restore`.
std::expected<RelocationRecord, RelocationError> repair(const RelocationRecord& record, const QString& home,
                                                        const RelocationEnvironment& environment = {});

// Looks at the target on its volume first, then whether the source is still a link to exactly that target.
RelocationHealth health(const RelocationRecord& record, const RelocationEnvironment& environment = {});

// Where the copy is to be found now; nothing when its volume is not mounted.
std::optional<QString> targetURL(const RelocationRecord& record, const MountInfo& mounts = *MountInfo::system());

// What lstat finds at the path, a link not followed.
ItemKind pathKind(const QString& path);
// Checks a record may act on: its source is a catalogue folder of its app below `home`, and the target
// (found through its volume) is "<mount>/…/Hollisk 数据迁移/<appID>/<source name>", reached through no link.
bool isCatalogueSource(const QString& appID, const QString& sourcePath, const QString& home);
std::optional<QString> checkedTarget(const RelocationRecord& record, const MountInfo& mounts);
// "<parent>/.<name><tag><suffix>" beside `source`.
QString hiddenSibling(const QString& source, const char* tag, const QString& suffix);
// The text of the link at `path`; none when it is no link.
std::optional<QByteArray> linkText(const QString& path);
// The identity of the real folder at `path`; none for anything else.
std::optional<FileIdentity> folderIdentity(const QString& path);
// With every link resolved; none when the path does not exist.
std::optional<QString> resolvedPath(const QString& path);
// The first mount point strictly inside `folder` (links resolved), if any.
std::optional<QString> mountInside(const QString& folder, const MountInfo& mounts);
// The entries below `folder` that are no file, folder or link (named pipes, sockets, devices), relative to it,
// in walking order; at most `limit`, with `more` set when there are others.
QStringList specialFilesInside(const QString& folder, int limit, bool* more = nullptr);
bool isAppRunning(const QStringList& bundleIDs, const RunningApps& apps = RunningApps::system());
// `path` below `mountPoint`, without it; none when it lies elsewhere.
std::optional<QString> relativePath(const QString& path, const QString& mountPoint);

// Copies the tree through descriptors; regular files, folders and links only. `totalBytes` scales the
// (copying, fraction) reports. Names of one file are one file in the copy when all its names lie inside the
// tree (as `rsync -H` keeps them); a file with names outside is copied once for each name inside, and those
// names (full paths in `from`) are added to `linkedOutside`.
std::expected<void, RelocationError> copyTree(const QString& from, const QString& to, std::int64_t totalBytes,
                                              const std::function<bool()>& isCancelled,
                                              const RelocationProgress& progress, RelocationFileOps& ops,
                                              const std::function<double(double)>& scale = {},
                                              QStringList* linkedOutside = nullptr);

}  // namespace RelocationEngine
}  // namespace tarnwick
