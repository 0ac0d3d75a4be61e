#pragma once
#include "platform/fs/FileIdentity.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace tarnwick {
class CancellationFlag;
class Sha256;
}  // namespace tarnwick

namespace tarnwick::DuplicateScanner {

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct FileItem {
    QString path{};
    qint64 sizeBytes = 0;  // length when collected, not the allocated size
    FileTime modifiedAt{};
    // What a later move checks: the file found, on the mount it was found on. None: taken from no file.
    std::optional<FileIdentity> identity{};
    std::optional<std::uint64_t> mountId{};
    // Hard links: the file's link count when collected, and its other names met below the roots.
    // A name moved while others remain frees nothing.
    qint64 linkCount = 1;
    QStringList otherNames{};
    QUrl url() const { return QUrl::fromLocalFile(path); }
    bool operator==(const FileItem&) const = default;
};

// Whether moving this one name to the Trash gives its space back: no other name keeps the data.
inline bool freesSpace(const FileItem& file)
{
    return file.linkCount <= 1;
}

struct Group {
    QString contentHash;  // SHA-256 of the whole content, lowercase hex
    qint64 sizeBytes = 0;
    QList<FileItem> files;  // oldest first
    bool operator==(const Group&) const = default;
};

// The space moving every extra copy of the group would give back: the size of each copy from the
// second file on that is its file's only name.
qint64 wastedBytes(const Group& group);

struct Result {
    QList<Group> groups;
    bool cut = false;  // the search stopped at its cap of groups or files: more may remain
};

struct Candidate {
    FileItem item;
    qint64 device = 0;
    quint64 inode = 0;
};

struct Collection {
    std::vector<Candidate> candidates;
    int lastReported = 0;    // the last entry count given to progress
    bool cancelled = false;  // the flag was found set: the scan has no result
    bool full = false;       // a file beyond maxFiles was met and left out
};

// The same six document folders as the large-file scan.
QStringList defaultRoots(const QString& home);

// Regular files of at least `minSize` bytes below `roots`, one name per file (its other names kept with
// it), at most `maxFiles`; folders on another mount than their root's are not entered.
Collection collectCandidates(qint64 minSize, const QStringList& roots, int maxFiles,
                             const std::function<bool()>& isCancelled, const std::function<void(int)>& progress);

// SHA-256 of the length (8 bytes, little-endian), the first and the last 32 KiB; none when the file
// cannot be opened or is no longer the regular file that was collected.
std::optional<QString> quickHash(const Candidate& candidate, Sha256& sha);

// SHA-256 of the whole content in 1 MiB reads into `buffer`; none on the same conditions or a failed read.
std::optional<QString> fullHash(const Candidate& candidate, Sha256& sha, QByteArray& buffer);

// Groups of identical files, the most wasted space first (equal waste by hash), at most `maxGroups`;
// empty when cancelled; `cut` says groups or files were left out at a cap. Fingerprints and digests are
// made on `threads` threads (0: one per core); the result does not depend on their number. `progress` is called on the
// calling thread, never decreasing.
// Test hooks, each empty by default.
struct ScanHooks {
    std::function<void()> contentsRead;  // every file's content has been read, before the groups are made
};

Result scan(qint64 minSize, const QStringList& roots, int maxFiles, int maxGroups, const CancellationFlag& cancellation,
            const std::function<void(int)>& progress, int threads = 0, const ScanHooks& hooks = {});

}  // namespace tarnwick::DuplicateScanner
