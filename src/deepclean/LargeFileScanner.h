#pragma once
#include "platform/fs/FileIdentity.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace tarnwick {
class CancellationFlag;
}

namespace tarnwick::LargeFileScanner {

struct Item {
    QString path{};
    qint64 sizeBytes = 0;     // allocated: 512-byte blocks
    qint64 logicalBytes = 0;  // file length
    std::chrono::sys_seconds modifiedAt{};
    // What a later move checks: the file found, on the mount it was found on. None: taken from no file.
    std::optional<FileIdentity> identity{};
    std::optional<std::uint64_t> mountId{};
    QUrl url() const { return QUrl::fromLocalFile(path); }
    bool operator==(const Item&) const = default;
};

// The folders a scan walks, and the ones it leaves out because of a link (named to the user).
struct Roots {
    QStringList walk;
    QStringList skipped;
};

// The document folders of the home: Documents, Downloads, Desktop, Movies, Music, Pictures, each the
// user's XDG folder of that role when it lies strictly below the home, else the home's folder of that
// name. A folder that equals, holds or lies inside one listed before it is left out, so no file is met
// twice. Missing folders are returned all the same; the scans skip them.
QStringList defaultRoots(const QString& home);

// `roots` (folders below `home`) as they are walked: a folder whose own entry is a link stands for the
// folder it leads to when that is the user's own (UserDirs::walkRoot), otherwise it is skipped, as is
// one with a link on its way from the home. Missing folders stay; one that comes to equal, hold or
// lie inside one kept before it is left out, so no file is met twice.
Roots resolveRoots(const QStringList& roots, const QString& home);

// The identity and mount of the entry `name` in the open folder `dirFd`, as a move later checks them;
// none when it is not the file `st` describes any more.
std::optional<std::pair<FileIdentity, std::optional<std::uint64_t>>> recordedIdentity(int dirFd, const QString& name,
                                                                                      const struct stat& st);

// The `limit` largest regular files (by allocated size; at least one kept) below `roots` whose
// allocated size or length reaches `minSize`, optionally only those not modified for `olderThanDays`
// days before `now`; largest first, equal sizes by path. Hidden names, package contents and paths
// with "/Library/" or "/.Trash/" are left out, and so is every folder on another mount than its root's.
// Each item carries the identity and mount of the file found. Of equal sizes at the limit, those a walk in byte
// order meets first are kept. The flag is read at each root and every 256th entry, where `progress` gets the number
// of files kept so far, on the walking threads, one call at a time.
QList<Item> scan(qint64 minSize, std::optional<int> olderThanDays, int limit, const QStringList& roots,
                 const CancellationFlag& cancellation, const std::function<void(int)>& progress = {},
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tarnwick::LargeFileScanner
