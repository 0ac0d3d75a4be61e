#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

namespace tarnwick {
class CancellationFlag;
}

namespace tarnwick::LargeFileScanner {

struct Item {
    QString path;
    qint64 sizeBytes = 0;     // allocated: 512-byte blocks
    qint64 logicalBytes = 0;  // file length
    std::chrono::sys_seconds modifiedAt{};
    QUrl url() const { return QUrl::fromLocalFile(path); }
    bool operator==(const Item&) const = default;
};

// The document folders of the home: Documents, Downloads, Desktop, Movies, Music, Pictures, each the
// user's XDG folder of that role when it lies strictly below the home, else the home's folder of that
// name. A folder that equals, holds or lies inside one listed before it is left out, so no file is met
// twice. Missing folders are returned all the same; the scans skip them.
QStringList defaultRoots(const QString& home);

// The `limit` largest regular files (by allocated size; at least one kept) below `roots` whose
// allocated size or length reaches `minSize`, optionally only those not modified for `olderThanDays`
// days before `now`; largest first, equal sizes by path. Hidden names, package contents and paths
// with "/Library/" or "/.Trash/" are left out. The flag is read at each root and every 256th entry,
// where `progress` gets the number of files kept so far.
QList<Item> scan(qint64 minSize, std::optional<int> olderThanDays, int limit, const QStringList& roots,
                 const CancellationFlag& cancellation, const std::function<void(int)>& progress = {},
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tarnwick::LargeFileScanner
