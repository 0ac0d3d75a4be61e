#include "scan/SizeAccountant.h"

#include "platform/fs/DirWalkerPool.h"
#include "platform/fs/NativePath.h"
#include "platform/fs/TreeWalk.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnwick::SizeAccountant {
namespace {

struct LinkedFile {
    qint64 allocated;
    qint64 logical;
    nlink_t links;
    nlink_t names = 0;  // of those links, the ones met in this tree
};

// Sums one tree; its folders are visited on several threads at once.
class Totals : public DirWalkerPool::Visitor {
public:
    bool visit(const DirWalkerPool::Folder& folder) override
    {
        // A folder's own blocks are disk space it takes as much as its files'.
        const qint64 own = folder.st ? qint64(folder.st->st_blocks) * 512 : 0;
        folders_.fetch_add(own, std::memory_order_relaxed);
        qint64 allocated = own;
        qint64 logical = 0;
        for (const DirWalkerPool::File& file : folder.files) {
            const struct stat& st = file.st;
            if (st.st_nlink < 2) {
                allocated += qint64(st.st_blocks) * 512;
                logical += qint64(st.st_size);
                continue;
            }
            std::lock_guard lock(linksLock_);
            ++links_
                  .try_emplace(InodeKey{qint64(st.st_dev), quint64(st.st_ino)},
                               LinkedFile{qint64(st.st_blocks) * 512, qint64(st.st_size), st.st_nlink})
                  .first->second.names;
        }
        allocated_.fetch_add(allocated, std::memory_order_relaxed);
        logical_.fetch_add(logical, std::memory_order_relaxed);
        return true;
    }

    // Files with two or more links count once per inode.
    Usage usage() const
    {
        Usage usage{allocated_.load(), logical_.load()};
        for (const auto& [key, file] : links_) {
            usage.allocatedBytes += file.allocated;
            usage.logicalBytes += file.logical;
        }
        return usage;
    }

    qint64 folderBytes() const { return folders_.load(); }

    // Of the usage, the files some of whose names lie outside the tree: removing the tree frees none of them.
    qint64 keptOutside() const
    {
        qint64 kept = 0;
        for (const auto& [key, file] : links_)
            if (file.names < file.links)
                kept += file.allocated;
        return kept;
    }

    // Those files one by one, or none when there are more than kSharedFilesListed.
    QList<SharedFile> sharedFiles() const
    {
        QList<SharedFile> shared;
        for (const auto& [key, file] : links_)
            if (file.names < file.links) {
                if (shared.size() == kSharedFilesListed)
                    return {};
                shared.append({key, qint64(file.links), qint64(file.names), file.allocated});
            }
        return shared;
    }

    const std::unordered_map<InodeKey, LinkedFile, InodeKeyHash>& linkedFiles() const { return links_; }

private:
    std::atomic<qint64> folders_{0};
    std::atomic<qint64> allocated_{0};
    std::atomic<qint64> logical_{0};
    std::mutex linksLock_;
    std::unordered_map<InodeKey, LinkedFile, InodeKeyHash> links_;
};

// Whether the folder at `native` is where another mount is, by mount id (a bind mount keeps the device).
bool isMountPoint(const QByteArray& native)
{
    struct stat st {}, parent{};
    std::uint64_t mount = 0, parentMount = 0;
    const QByteArray above = native + "/..";
    if (lstatWithMount(AT_FDCWD, native.constData(), st, mount) != 0 ||
        lstatWithMount(AT_FDCWD, above.constData(), parent, parentMount) != 0)
        return false;
    if (mount != 0 && parentMount != 0)
        return mount != parentMount;
    return st.st_dev != parent.st_dev;
}

}  // namespace

Usage measure(const QString& path)
{
    return measureReporting(path).usage;
}

Measurement measureReporting(const QString& path)
{
    return measureAllReporting({path}).front();
}

QList<Usage> measureAll(const QStringList& paths)
{
    QList<Usage> usages;
    usages.reserve(paths.size());
    for (const Measurement& measurement : measureAllReporting(paths))
        usages.append(measurement.usage);
    return usages;
}

struct MeasureBatch::State {
    explicit State(bool callerBusy) : walk(callerBusy) {}
    QList<Measurement> measurements;
    // Trees and their totals stay in place while the walk runs.
    std::deque<DirWalkerPool::Tree> trees;
    std::deque<Totals> totals;
    std::vector<qsizetype> treeOf;
    DirWalkerPool::Batch walk;
};

MeasureBatch::MeasureBatch(bool callerBusy) : state_(std::make_unique<State>(callerBusy)) {}

MeasureBatch::~MeasureBatch() = default;  // the walk finishes before the trees go

qsizetype MeasureBatch::add(const QString& path)
{
    const qsizetype index = state_->measurements.size();
    Measurement& measurement = state_->measurements.emplace_back(Measurement{{}, false, std::nullopt});
    const QByteArray native = nativePath(path).value_or(QByteArray());
    struct stat st;
    if (native.isEmpty() || ::lstat(native.constData(), &st) != 0)
        return index;
    measurement.item = st;
    // What is mounted there belongs to another file system: a mount point counts as itself alone.
    if (!S_ISDIR(st.st_mode) || isMountPoint(native)) {
        measurement.usage = {qint64(st.st_blocks) * 512, S_ISDIR(st.st_mode) ? 0 : qint64(st.st_size)};
        measurement.folderBytes = S_ISDIR(st.st_mode) ? measurement.usage.allocatedBytes : 0;
        if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
            measurement.keptByOtherNames = measurement.usage.allocatedBytes;
            measurement.sharedFiles = {
                {{qint64(st.st_dev), quint64(st.st_ino)}, qint64(st.st_nlink), 1, measurement.usage.allocatedBytes}};
        }
        measurement.complete = true;
        return index;
    }
    DirWalkerPool::Tree& tree = state_->trees.emplace_back(
        DirWalkerPool::Tree{std::string(native.constData(), size_t(native.size())), &state_->totals.emplace_back(),
                            {.sameMount = true}});
    state_->treeOf.push_back(index);
    state_->walk.add(tree);
    return index;
}

QList<Measurement> MeasureBatch::finish()
{
    state_->walk.finish();
    for (std::size_t t = 0; t < state_->trees.size(); ++t) {
        Measurement& measurement = state_->measurements[state_->treeOf[t]];
        measurement.usage = state_->totals[t].usage();
        measurement.folderBytes = state_->totals[t].folderBytes();
        measurement.keptByOtherNames = state_->totals[t].keptOutside();
        measurement.sharedFiles = state_->totals[t].sharedFiles();
        measurement.complete = !state_->trees[t].error;
        if (!measurement.complete)
            measurement.unreadable = QFile::decodeName(QByteArray::fromStdString(state_->trees[t].unreadable));
    }
    return std::exchange(state_->measurements, {});
}

QList<qint64> keptByOtherNames(const QStringList& paths)
{
    MeasureBatch batch(false);
    for (const QString& path : paths)
        batch.add(path);
    MeasureBatch::State& state = *batch.state_;
    state.walk.finish();
    // Every file with several links each path's measurement counted, and how many of its names all met.
    struct Met {
        qsizetype at;
        InodeKey key;
        qint64 allocated;
    };
    struct Names {
        nlink_t links;
        nlink_t met = 0;
        qsizetype last = 0;
    };
    std::vector<Met> met;
    std::unordered_map<InodeKey, Names, InodeKeyHash> names;
    const auto meet = [&](qsizetype at, const InodeKey& key, qint64 allocated, nlink_t links, nlink_t count) {
        met.push_back({at, key, allocated});
        Names& seen = names.try_emplace(key, Names{links}).first->second;
        seen.met += count;
        seen.last = at;
    };
    for (std::size_t t = 0; t < state.trees.size(); ++t)
        for (const auto& [key, file] : state.totals[t].linkedFiles())
            meet(state.treeOf[t], key, file.allocated, file.links, file.names);
    for (qsizetype i = 0; i < paths.size(); ++i) {
        const auto& item = state.measurements[i].item;
        if (item && !S_ISDIR(item->st_mode) && item->st_nlink > 1)
            meet(i, {qint64(item->st_dev), quint64(item->st_ino)}, qint64(item->st_blocks) * 512, item->st_nlink, 1);
    }
    // Its blocks go with the last name only: once, where all its names were met; never while one is elsewhere.
    QList<qint64> kept(paths.size(), 0);
    for (const Met& m : met) {
        const Names& seen = names.at(m.key);
        if (seen.met < seen.links || m.at != seen.last)
            kept[m.at] += m.allocated;
    }
    return kept;
}

QList<Measurement> measureAllReporting(const QStringList& paths)
{
    // The caller walks the trees itself as soon as all are added.
    MeasureBatch batch(false);
    for (const QString& path : paths)
        batch.add(path);
    return batch.finish();
}

namespace {

QString oneDecimal(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

}  // namespace

FormattedSize format(qint64 bytes)
{
    if (bytes >= 1'000'000'000)
        return {oneDecimal(double(bytes) / 1e9), QStringLiteral("GB")};
    if (bytes <= 0 || bytes >= 100'000)
        return {oneDecimal(double(bytes) / 1e6), QStringLiteral("MB")};
    if (bytes <= 1023)
        return {QString::number(bytes), QStringLiteral("B")};
    return {oneDecimal(double(bytes) / 1024.0), QStringLiteral("KB")};
}

Tint tint(qint64 bytes)
{
    constexpr Tint green{52, 199, 89, 1};
    constexpr Tint orange{255, 149, 0, 1};
    constexpr Tint red{255, 59, 48, 1};
    const auto withOpacity = [](Tint colour, double opacity) {
        colour.opacity = opacity;
        return colour;
    };
    const double g = double(bytes) / 1e9;
    if (g < 0.1)
        return Tint{};
    if (g < 0.5)
        return withOpacity(green, 0.1);
    if (g < 1)
        return withOpacity(green, 0.16);
    if (g < 2.5)
        return withOpacity(orange, 0.14);
    if (g < 5)
        return withOpacity(orange, 0.2);
    return withOpacity(red, 0.16);
}

}  // namespace tarnwick::SizeAccountant
