#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>

namespace tarnwick::SizeAccountant {

// Identity of a file for hard-link de-duplication within one measurement.
struct InodeKey {
    qint64 device = 0;
    quint64 inode = 0;
    bool operator==(const InodeKey&) const = default;
};

// Spreads device and inode over the buckets.
struct InodeKeyHash {
    std::size_t operator()(const InodeKey& key) const noexcept
    {
        return std::hash<quint64>()(key.inode * 0x9E3779B97F4A7C15ull ^ quint64(key.device));
    }
};

// What a tree takes: blocks on the disk and file lengths.
struct Usage {
    qint64 allocatedBytes = 0;  // 512-byte blocks as the file system reports them
    qint64 logicalBytes = 0;    // file lengths
    bool operator==(const Usage&) const = default;
};

// Disk usage of a file, a symbolic link (its own blocks, never the target) or a folder tree, as du counts
// it. A tree counts every folder's own blocks and every other entry once per inode, follows no links,
// enters nothing on another mount (a bind mount of the same file system included) and skips what it
// cannot read; a folder where something is mounted counts as itself alone. Logical bytes are file
// lengths. A path that cannot be lstat'ed measures (0, 0).
Usage measure(const QString& path);

// A file with several links that a measurement met under fewer names than it has: a name elsewhere keeps it,
// unless what is measured with it holds the rest.
struct SharedFile {
    InodeKey file;
    qint64 links = 0;
    qint64 namesMet = 0;
    qint64 allocatedBytes = 0;
    bool operator==(const SharedFile&) const = default;
};

// A measurement lists its shared files only up to this many, so that a tree of countless links stays light.
inline constexpr qsizetype kSharedFilesListed = 4096;

// The same measurement, also telling whether every folder below could be opened and listed and every
// entry examined (what was skipped is not in the figures), with the item's own lstat.
struct Measurement {
    Usage usage;
    bool complete = true;
    std::optional<struct stat> item;  // the lstat of the path itself, taken first; none when it failed
    qint64 folderBytes = 0;           // of the allocated bytes, those of the folders themselves
    qint64 keptByOtherNames = 0;      // of the allocated bytes, files a name outside the path keeps
    QList<SharedFile> sharedFiles{};  // those files one by one; none when more than kSharedFilesListed
    QString unreadable{};  // when not complete: a folder that could not be read (or held an entry not examined)
};
Measurement measureReporting(const QString& path);

// The same measurements of many paths, their trees walked at once; in the order of `paths`.
QList<Usage> measureAll(const QStringList& paths);
QList<Measurement> measureAllReporting(const QStringList& paths);

// Of each path's allocated bytes as measureAll counts them, those removing all of `paths` would not set
// free: a file with several links frees its blocks once across all the paths, and not at all while a link
// outside them keeps its data.
QList<qint64> keptByOtherNames(const QStringList& paths);

// The same, for paths found one by one. With `callerBusy` each folder's tree is walked on the walking
// threads from the moment it is added, while the caller goes on finding more; without it the caller
// walks them in finish(), handing work to other threads only when there turns out to be a lot.
class MeasureBatch {
public:
    explicit MeasureBatch(bool callerBusy = true);
    ~MeasureBatch();
    MeasureBatch(const MeasureBatch&) = delete;
    MeasureBatch& operator=(const MeasureBatch&) = delete;
    // Returns the measurement's index in finish().
    qsizetype add(const QString& path);
    // Every measurement, in the order of add(); once.
    QList<Measurement> finish();

private:
    friend QList<qint64> keptByOtherNames(const QStringList& paths);
    struct State;
    std::unique_ptr<State> state_;
};

// A size as shown: the number and its unit apart.
struct FormattedSize {
    QString number;
    QString unit;
    // The number, one space and the unit, as sizes are shown.
    QString text() const { return number + u' ' + unit; }
};

// The one way a byte count is shown: GB (10^9) from 1,000,000,000; MB (10^6) from 100,000 and for
// zero and negatives; KB (1024) from 1024; whole bytes below that. One decimal, "." always.
FormattedSize format(qint64 bytes);

// A colour as plain numbers, so that measuring and formatting need no GUI library: sRGB components 0-255 and
// an opacity from 0 (fully clear) to 1.
struct Tint {
    int red = 0;
    int green = 0;
    int blue = 0;
    double opacity = 0;
};

// Background tint for a size in the results (fully clear below 0.1 GB).
Tint tint(qint64 bytes);

}  // namespace tarnwick::SizeAccountant
