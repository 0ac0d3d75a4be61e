#include "deepclean/LargeFileScanner.h"

#include "core/CancellationFlag.h"
#include "platform/DirWalker.h"
#include "platform/UserDirs.h"

#include <QDir>
#include <QFile>

#include <algorithm>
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

// Array-based min-heap on sizeBytes holding at most `limit` items.
class SizeHeap {
public:
    explicit SizeHeap(std::size_t limit) : limit_(limit) {}
    std::size_t size() const { return items_.size(); }

    void insert(Item item)
    {
        if (items_.size() < limit_) {
            items_.push_back(std::move(item));
            std::size_t i = items_.size() - 1;
            while (i > 0 && items_[i].sizeBytes < items_[(i - 1) / 2].sizeBytes) {
                std::swap(items_[i], items_[(i - 1) / 2]);
                i = (i - 1) / 2;
            }
            return;
        }
        if (item.sizeBytes <= items_[0].sizeBytes)
            return;  // an equal size never displaces a kept file
        items_[0] = std::move(item);
        std::size_t i = 0;
        for (;;) {
            const std::size_t left = 2 * i + 1, right = left + 1;
            if (left >= items_.size())
                break;
            std::size_t smaller = left;
            if (right < items_.size() && items_[right].sizeBytes < items_[left].sizeBytes)
                smaller = right;
            if (items_[smaller].sizeBytes >= items_[i].sizeBytes)
                break;
            std::swap(items_[i], items_[smaller]);
            i = smaller;
        }
    }

    std::vector<Item> take() { return std::move(items_); }

private:
    std::size_t limit_;
    std::vector<Item> items_;
};

}  // namespace

QStringList defaultRoots(const QString& home)
{
    static const std::pair<const char*, const char*> roles[] = {
        {"Documents", "XDG_DOCUMENTS_DIR"}, {"Downloads", "XDG_DOWNLOAD_DIR"}, {"Desktop", "XDG_DESKTOP_DIR"},
        {"Movies", "XDG_VIDEOS_DIR"},       {"Music", "XDG_MUSIC_DIR"},       {"Pictures", "XDG_PICTURES_DIR"},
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
    const auto identity = fileIdentityAt(dirFd, raw.constData());
    if (!identity || identity->device != std::int64_t(st.st_dev) || identity->inode != std::uint64_t(st.st_ino))
        return std::nullopt;
    const auto mount = mountIdAt(dirFd, raw.constData());
    return std::pair{*identity, mount ? std::optional(*mount) : std::nullopt};
}

QList<Item> scan(qint64 minSize, std::optional<int> olderThanDays, int limit, const QStringList& roots,
                 const CancellationFlag& cancellation, const std::function<void(int)>& progress,
                 std::chrono::system_clock::time_point now)
{
    SizeHeap heap(limit < 2 ? 1 : std::size_t(limit));
    std::optional<std::chrono::sys_seconds> cutoff;
    if (olderThanDays)
        cutoff = std::chrono::floor<std::chrono::seconds>(now) - std::chrono::seconds(qint64(*olderThanDays) * 86'400);
    qint64 visited = 0;
    const DirWalker::Options options{
        .skipHidden = true, .skipPackageContents = true, .stopOnError = false, .sameMount = true};

    for (const QString& root : roots) {
        if (cancellation.isCancelled())
            break;
        DirWalker::walk(root, options, [&](const DirWalker::Entry& entry) {
            if (++visited % checkEvery == 0) {
                if (cancellation.isCancelled())
                    return DirWalker::Step::Stop;
                if (progress)
                    progress(int(heap.size()));
            }
            if (entry.path.contains(QLatin1String("/Library/")) || entry.path.contains(QLatin1String("/.Trash/")))
                return DirWalker::Step::Continue;
            if (!S_ISREG(entry.st.st_mode))
                return DirWalker::Step::Continue;
            const qint64 allocated = qint64(entry.st.st_blocks) * 512;
            const qint64 length = qint64(entry.st.st_size);
            if (std::max(allocated, length) < minSize)
                return DirWalker::Step::Continue;
            const std::chrono::sys_seconds modified{std::chrono::seconds(entry.st.st_mtim.tv_sec)};
            if (cutoff && modified > *cutoff)
                return DirWalker::Step::Continue;
            const auto recorded = recordedIdentity(entry.parentFd, entry.name, entry.st);
            if (!recorded)
                return DirWalker::Step::Continue;  // replaced while looked at
            heap.insert({entry.path, allocated, length, modified, recorded->first, recorded->second});
            return DirWalker::Step::Continue;
        });
    }

    std::vector<Item> items = heap.take();
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.sizeBytes != b.sizeBytes ? a.sizeBytes > b.sizeBytes : a.path < b.path;
    });
    return QList<Item>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

}  // namespace tarnwick::LargeFileScanner
