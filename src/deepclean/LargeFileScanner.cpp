#include "deepclean/LargeFileScanner.h"

#include "core/CancellationFlag.h"
#include "platform/fs/DirWalkerPool.h"
#include "platform/home/UserDirs.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::LargeFileScanner {
namespace {

constexpr int checkEvery = 256;

bool nested(const QString& a, const QString& b)
{
    const auto below = [](const QString& inner, const QString& outer) { return inner.startsWith(outer + u'/'); };
    return a == b || below(a, b) || below(b, a);
}

// The order a walk one folder after another, names in byte order, would meet two paths in: a folder's
// own entries before those of folders after it, so "/" sorts below every other byte.
bool walkedBefore(const std::string& a, const std::string& b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        const auto rank = [](char c) { return c == '/' ? -1 : int((unsigned char)c); };
        return rank(x) < rank(y);
    });
}

struct Found {
    Item item;
    std::string raw;  // the path's bytes, for ties
};

// Whether `a` ranks below `b`: smaller, or as large and met later. The heap keeps the first met of
// equal sizes, whichever thread found which first.
bool ranksBelow(const Found& a, const Found& b)
{
    if (a.item.sizeBytes != b.item.sizeBytes)
        return a.item.sizeBytes < b.item.sizeBytes;
    return walkedBefore(b.raw, a.raw);
}

// Array-based min-heap by rank holding at most `limit` items.
class SizeHeap {
public:
    explicit SizeHeap(std::size_t limit) : limit_(limit) {}
    std::size_t size() const { return items_.size(); }

    // Whether a file of this size could be kept at all (read before the costly part of keeping it).
    bool mightKeep(qint64 sizeBytes) const { return items_.size() < limit_ || sizeBytes >= items_[0].item.sizeBytes; }

    void insert(Found found)
    {
        if (items_.size() < limit_) {
            items_.push_back(std::move(found));
            std::size_t i = items_.size() - 1;
            while (i > 0 && ranksBelow(items_[i], items_[(i - 1) / 2])) {
                std::swap(items_[i], items_[(i - 1) / 2]);
                i = (i - 1) / 2;
            }
            return;
        }
        if (!ranksBelow(items_[0], found))
            return;  // an equal size met later never displaces a kept file
        items_[0] = std::move(found);
        std::size_t i = 0;
        for (;;) {
            const std::size_t left = 2 * i + 1, right = left + 1;
            if (left >= items_.size())
                break;
            std::size_t lower = left;
            if (right < items_.size() && ranksBelow(items_[right], items_[left]))
                lower = right;
            if (!ranksBelow(items_[lower], items_[i]))
                break;
            std::swap(items_[i], items_[lower]);
            i = lower;
        }
    }

    std::vector<Found> take() { return std::move(items_); }

private:
    std::size_t limit_;
    std::vector<Found> items_;
};

bool isAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// A name's text only when it names the entry again.
bool decodesExactly(std::string_view name)
{
    if (isAscii(name))
        return true;
    const QByteArray raw(name.data(), qsizetype(name.size()));
    return QFile::encodeName(QFile::decodeName(raw)) == raw;
}

bool holdsExcludedFolder(std::string_view path)
{
    return path.find("/Library/") != std::string_view::npos || path.find("/.Trash/") != std::string_view::npos;
}

// One root's walk; its folders are visited on several threads at once.
class Search : public DirWalkerPool::Visitor {
public:
    Search(qint64 minSize, std::optional<std::chrono::sys_seconds> cutoff, SizeHeap& heap, std::mutex& heapLock,
           std::atomic<qint64>& visited, const CancellationFlag& cancellation, const std::function<void(int)>& progress)
        : minSize_(minSize), cutoff_(cutoff), heap_(heap), heapLock_(heapLock), visited_(visited),
          cancellation_(cancellation), progress_(progress)
    {
    }

    bool visit(const DirWalkerPool::Folder& folder) override
    {
        // A folder's entries in byte order, as counted and kept by a walk of one folder at a time.
        // Names that cannot be decoded are never delivered: no text could name them again.
        order_.clear();
        for (std::size_t i = 0; i < folder.files.size(); ++i) {
            if (decodesExactly(folder.files[i].name))
                order_.push_back({folder.files[i].name, int(i)});
        }
        for (const std::string_view name : folder.folders) {
            if (decodesExactly(name))
                order_.push_back({name, -1});
        }
        std::sort(order_.begin(), order_.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
        std::string path(folder.path);
        path += '/';
        const bool excluded = holdsExcludedFolder(path);
        // The folder's entries take the next numbers of the count that runs across the scan.
        const qint64 first = visited_.fetch_add(qint64(order_.size()), std::memory_order_relaxed) + 1;
        for (std::size_t k = 0; k < order_.size(); ++k) {
            const Listed& listed = order_[k];
            if ((first + qint64(k)) % checkEvery == 0 && !checkpoint())
                return false;
            if (listed.file < 0 || excluded)
                continue;
            const struct stat& st = folder.files[std::size_t(listed.file)].st;
            if (!S_ISREG(st.st_mode))
                continue;
            const qint64 allocated = qint64(st.st_blocks) * 512;
            const qint64 length = qint64(st.st_size);
            if (std::max(allocated, length) < minSize_)
                continue;
            const std::chrono::sys_seconds modified{std::chrono::seconds(st.st_mtim.tv_sec)};
            if (cutoff_ && modified > *cutoff_)
                continue;
            {
                std::lock_guard lock(heapLock_);
                if (!heap_.mightKeep(allocated))
                    continue;
            }
            // Only a file that may be kept gets its text path and its identity.
            const QString name = QFile::decodeName(QByteArray(listed.name.data(), qsizetype(listed.name.size())));
            const auto recorded = recordedIdentity(folder.fd, name, st);
            if (!recorded)
                continue;  // replaced while looked at
            std::string raw = path;
            raw.append(listed.name);
            Item item{QFile::decodeName(QByteArray(raw.data(), qsizetype(raw.size()))),
                      allocated,
                      length,
                      modified,
                      recorded->first,
                      recorded->second};
            std::lock_guard lock(heapLock_);
            heap_.insert({std::move(item), std::move(raw)});
        }
        return true;
    }

    bool enter(std::string_view name) override
    {
        // Nothing below these is ever reported; a folder whose name cannot be decoded is never entered.
        return name != "Library" && name != ".Trash" && decodesExactly(name);
    }

private:
    struct Listed {
        std::string_view name;
        int file;  // index into the folder's files, or -1 for a folder
    };

    // At every 256th entry the flag is read and progress told, one thread at a time.
    bool checkpoint()
    {
        if (cancellation_.isCancelled())
            return false;
        std::lock_guard lock(heapLock_);
        if (progress_)
            progress_(int(heap_.size()));
        return true;
    }

    const qint64 minSize_;
    const std::optional<std::chrono::sys_seconds> cutoff_;
    SizeHeap& heap_;
    std::mutex& heapLock_;
    std::atomic<qint64>& visited_;
    const CancellationFlag& cancellation_;
    const std::function<void(int)>& progress_;
    static thread_local std::vector<Listed> order_;
};

thread_local std::vector<Search::Listed> Search::order_;

}  // namespace

QStringList defaultRoots(const QString& home)
{
    static const std::pair<const char*, const char*> roles[] = {
        {"Documents", "XDG_DOCUMENTS_DIR"}, {"Downloads", "XDG_DOWNLOAD_DIR"}, {"Desktop", "XDG_DESKTOP_DIR"},
        {"Movies", "XDG_VIDEOS_DIR"},       {"Music", "XDG_MUSIC_DIR"},        {"Pictures", "XDG_PICTURES_DIR"},
    };
    const QString base = QDir::cleanPath(home);
    QStringList roots;
    for (const auto& [name, key] : roles) {
        const QString root = UserDirs::folder(base, QLatin1String(key)).value_or(base + u'/' + QLatin1String(name));
        if (std::none_of(roots.begin(), roots.end(), [&](const QString& kept) { return nested(root, kept); }))
            roots << root;
    }
    return roots;
}

Roots resolveRoots(const QStringList& roots, const QString& home)
{
    Roots resolved;
    for (const QString& root : roots) {
        const UserDirs::WalkRoot walk = UserDirs::walkRoot(home, root);
        if (walk.kind == UserDirs::WalkRoot::Kind::refused) {
            resolved.skipped << root;
            continue;
        }
        const QString path = walk.kind == UserDirs::WalkRoot::Kind::folder ? walk.path : root;
        if (std::none_of(resolved.walk.begin(), resolved.walk.end(),
                         [&](const QString& kept) { return nested(path, kept); }))
            resolved.walk << path;
    }
    return resolved;
}

std::optional<std::pair<FileIdentity, std::optional<std::uint64_t>>> recordedIdentity(int dirFd, const QString& name,
                                                                                      const struct stat& st)
{
    const QByteArray raw = QFile::encodeName(name);
    const auto recorded = fileIdentityAndMountAt(dirFd, raw.constData());
    if (!recorded || recorded->first.device != std::int64_t(st.st_dev) ||
        recorded->first.inode != std::uint64_t(st.st_ino))
        return std::nullopt;
    return *recorded;
}

QList<Item> scan(qint64 minSize, std::optional<int> olderThanDays, int limit, const QStringList& roots,
                 const CancellationFlag& cancellation, const std::function<void(int)>& progress,
                 std::chrono::system_clock::time_point now)
{
    SizeHeap heap(limit < 2 ? 1 : std::size_t(limit));
    std::mutex heapLock;
    std::optional<std::chrono::sys_seconds> cutoff;
    if (olderThanDays)
        cutoff = std::chrono::floor<std::chrono::seconds>(now) - std::chrono::seconds(qint64(*olderThanDays) * 86'400);
    std::atomic<qint64> visited = 0;
    const DirWalkerPool::Options options{.skipHidden = true, .skipPackageContents = true, .sameMount = true};

    // A root at a time, each walked on the shared walking threads.
    for (const QString& root : roots) {
        if (cancellation.isCancelled())
            break;
        Search search(minSize, cutoff, heap, heapLock, visited, cancellation, progress);
        const QByteArray native = QFile::encodeName(root);
        DirWalkerPool::Tree tree{std::string(native.constData(), std::size_t(native.size())), &search, options};
        DirWalkerPool::walk(std::span(&tree, 1));
    }

    std::vector<Found> found = heap.take();
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return a.item.sizeBytes != b.item.sizeBytes ? a.item.sizeBytes > b.item.sizeBytes : a.item.path < b.item.path;
    });
    QList<Item> items;
    items.reserve(qsizetype(found.size()));
    for (Found& f : found)
        items.append(std::move(f.item));
    return items;
}

}  // namespace tarnwick::LargeFileScanner
