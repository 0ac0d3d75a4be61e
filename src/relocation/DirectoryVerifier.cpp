#include "relocation/DirectoryVerifier.h"

#include "core/LanguageStore.h"
#include "platform/data/Crypto.h"
#include "platform/fs/FdIo.h"
#include "platform/fs/FolderFd.h"
#include "platform/data/Format.h"
#include "platform/fs/UniqueFd.h"
#include "relocation/RelocationFileOps.h"

#include <QByteArray>
#include <QFile>
#include <QHash>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace tarnwick::DirectoryVerifier {
namespace {

enum class Kind { file, directory, symlink, other };

struct Entry {
    Kind kind = Kind::other;
    std::int64_t size = 0;
    std::optional<QByteArray> linkTarget;
    // A regular file's identity and number of names, for its hard links.
    std::pair<dev_t, ino_t> inode{};
    nlink_t links = 1;
};

// A regular file of the source tree: the folder it lies in (an index into the snapshot's folders) and its name.
struct FileRef {
    size_t folder = 0;
    QByteArray name;
    QByteArray relative;
    std::int64_t size = 0;
};

// Relative paths stay raw bytes: a name on disk need not decode.
struct Snapshot {
    QHash<QByteArray, Entry> entries;
    std::vector<QByteArray> folders;  // relative paths, the root first (empty)
    std::vector<FileRef> files;
    // The names inside the tree of each file with several links.
    std::map<std::pair<dev_t, ino_t>, std::vector<QByteArray>> linkGroups;
};

constexpr std::int64_t kPiece = 1024 * 1024;
constexpr std::int64_t kProgressEvery = 200;
// Each level of the walk holds a descriptor; deeper trees are not verified (the copy refuses them sooner).
constexpr size_t kMaxDepth = 512;
// Files hashed by one task of the pool: a large file alone, small ones a folder's worth at a time (one
// opening of the folder for all of them), so the work spreads evenly over the threads.
constexpr std::int64_t kTaskBytes = 8 * kPiece;
constexpr size_t kTaskFiles = 64;

QString text(const QString& key)
{
    return LanguageStore::shared().bundle().text(key);
}

QString failure(const QString& format, const QByteArray& relative)
{
    return formatLocalized(format, {QFile::decodeName(relative)});
}

std::optional<QByteArray> readLink(int dirFd, const char* name, std::int64_t hint)
{
    QByteArray buffer(qsizetype(std::max<std::int64_t>(hint, 255) + 1), Qt::Uninitialized);
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t n = ::readlinkat(dirFd, name, buffer.data(), size_t(buffer.size()));
        if (n < 0)
            return std::nullopt;
        if (n < buffer.size())
            return buffer.left(qsizetype(n));
        buffer.resize(buffer.size() * 2);
    }
    return std::nullopt;
}

std::optional<Entry> entryAt(int dirFd, const char* name)
{
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    Entry entry;
    if (S_ISLNK(st.st_mode)) {
        entry.kind = Kind::symlink;
        entry.linkTarget = readLink(dirFd, name, st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
        entry.kind = Kind::directory;
    } else if (S_ISREG(st.st_mode)) {
        entry.kind = Kind::file;
        entry.size = st.st_size;
        entry.inode = {st.st_dev, st.st_ino};
        entry.links = st.st_nlink;
    }
    return entry;
}

UniqueFd openRoot(const QString& path)
{
    return UniqueFd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Names of one open folder, "." and ".." left out; nothing when it cannot be listed. The descriptor stays.
std::optional<std::vector<QByteArray>> listNames(int dirFd)
{
    bool failed = false;
    const auto entries = FolderFd::readEntries(dirFd, &failed);
    if (!entries || failed)
        return std::nullopt;
    std::vector<QByteArray> names;
    names.reserve(entries->size());
    for (const FolderFd::RawEntry& entry : *entries)
        names.push_back(entry.name);
    return names;
}

// The folder at `relative` below the root, refusing a link at every step, so a component swapped for a
// link cannot lead a read elsewhere. An empty path gives the root again.
UniqueFd openFolderBelow(int rootFd, const QByteArray& relative)
{
    if (relative.isEmpty())
        return UniqueFd(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd current;
    for (const QByteArray& part : relative.split('/')) {
        const int at = current.isOpen() ? current.get() : rootFd;
        current = UniqueFd(::openat(at, part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!current.isOpen())
            break;
    }
    return current;
}

// A depth-first walk holding one descriptor per level, each folder listed whole before anything below it.
std::optional<Snapshot> snapshot(const QString& root, const CancellationTest& isCancelled, const Progress& progress)
{
    UniqueFd rootFd = openRoot(root);
    if (!rootFd.isOpen())
        return std::nullopt;
    struct Level {
        UniqueFd fd;
        size_t folder;
        std::vector<QByteArray> names;
        size_t next = 0;
    };
    Snapshot result;
    std::int64_t bytes = 0;
    std::vector<Level> levels;
    const auto enter = [&](UniqueFd fd, QByteArray relative) {
        if (isCancelled())
            return false;
        auto names = listNames(fd.get());
        if (!names)
            return false;
        result.folders.push_back(std::move(relative));
        levels.push_back({std::move(fd), result.folders.size() - 1, std::move(*names), 0});
        return true;
    };
    if (!enter(std::move(rootFd), QByteArray()))
        return std::nullopt;
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.names.size()) {
            levels.pop_back();
            continue;
        }
        if (isCancelled())
            return std::nullopt;
        const QByteArray name = level.names[level.next++];
        const QByteArray& parent = result.folders[level.folder];
        const QByteArray relative = parent.isEmpty() ? name : parent + '/' + name;
        const auto entry = entryAt(level.fd.get(), name.constData());
        if (!entry)
            continue;
        result.entries.insert(relative, *entry);
        if (entry->kind == Kind::file) {
            // The bytes of a file are counted once, whatever its number of names.
            bool first = true;
            if (entry->links > 1) {
                auto& names = result.linkGroups[entry->inode];
                first = names.empty();
                names.push_back(relative);
            }
            if (first)
                bytes += entry->size;
            result.files.push_back({level.folder, name, relative, entry->size});
        }
        if (result.entries.size() % kProgressEvery == 0)
            progress(result.entries.size(), bytes);
        if (entry->kind == Kind::directory) {
            if (levels.size() >= kMaxDepth)
                return std::nullopt;
            UniqueFd fd(::openat(level.fd.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // `level` may move once the next level is pushed.
            if (!fd.isOpen() || !enter(std::move(fd), relative))
                return std::nullopt;
        }
    }
    progress(result.entries.size(), bytes);
    return result;
}

using Digest = QByteArray;

// SHA-256 of the whole file `name` in `folderFd`, streamed in 1 MiB pieces; nothing on a read error or
// cancellation. A copy's pages are dropped first, so what is read is what the disk holds.
std::optional<Digest> contentHash(int folderFd, const QByteArray& name, bool dropCache, char* piece,
                                  const CancellationTest& isCancelled)
{
    UniqueFd fd(::openat(folderFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    if (dropCache)
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    if (isCancelled())
        return std::nullopt;
    Sha256 hash;
    const bool whole = FdIo::readPieces(fd.get(), piece, size_t(kPiece), [&](const char* data, size_t size) {
        hash.update(data, size);
        return !isCancelled();
    });
    if (!whole)
        return std::nullopt;
    return hash.finish();
}

// Hashes every regular file of the source and of the copy on a few threads (the two sides of a file on
// different ones) and compares each pair as soon as both are known. The first difference stops the rest.
std::optional<QString> compareContents(const QString& source, const QString& destination, const Snapshot& tree,
                                       const CancellationTest& isCancelled)
{
    const UniqueFd roots[2] = {openRoot(source), openRoot(destination)};
    if (!roots[0].isOpen() || !roots[1].isOpen())
        return text(QStringLiteral("relocation.verify.cancelled"));
    const QString mismatch = text(QStringLiteral("relocation.verify.contentMismatch"));
    const QString cancelled = text(QStringLiteral("relocation.verify.cancelled"));

    struct Pair {
        Digest sides[2];
        std::atomic<int> known{0};
    };
    const std::unique_ptr<Pair[]> pairs = std::make_unique<Pair[]>(tree.files.size());
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::optional<QString> first;
    const auto fail = [&](QString why) {
        const std::lock_guard lock(mutex);
        if (!first)
            first = std::move(why);
        stop = true;
    };
    // Files [begin, end) of the list, all in one folder, on one side.
    const auto hashFiles = [&](size_t begin, size_t end, int side) {
        if (stop)
            return;
        const UniqueFd folder = openFolderBelow(roots[side].get(), tree.folders[tree.files[begin].folder]);
        thread_local const std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(size_t(kPiece));
        for (size_t i = begin; i < end && !stop; ++i) {
            const FileRef& file = tree.files[i];
            if (isCancelled())
                return fail(cancelled);
            const auto digest = folder.isOpen()
                                    ? contentHash(folder.get(), file.name, side == 1, piece.get(), isCancelled)
                                    : std::nullopt;
            if (!digest)
                return fail(failure(mismatch, file.relative));
            Pair& pair = pairs[i];
            pair.sides[side] = *digest;
            // The side that comes second compares; the release and acquire make the first one's digest seen.
            if (pair.known.fetch_add(1, std::memory_order_acq_rel) == 1 && pair.sides[0] != pair.sides[1])
                return fail(failure(mismatch, file.relative));
        }
    };
    {
        // Reading the copy back waits for its disk: twice as many threads as the hashing alone would need.
        RelocationWorkers workers(false, 0, 2 * RelocationWorkers::defaultThreads());
        // Large files first, so that no thread is left with one at the end while the others wait.
        for (size_t i = 0; i < tree.files.size(); ++i)
            if (tree.files[i].size >= kTaskBytes)
                for (int side : {0, 1})
                    workers.post([&, i, side] { hashFiles(i, i + 1, side); });
        for (size_t i = 0; i < tree.files.size();) {
            if (tree.files[i].size >= kTaskBytes) {
                ++i;
                continue;
            }
            size_t end = i;
            std::int64_t bytes = 0;
            while (end < tree.files.size() && tree.files[end].folder == tree.files[i].folder &&
                   tree.files[end].size < kTaskBytes && end - i < kTaskFiles && bytes < kTaskBytes)
                bytes += tree.files[end++].size;
            for (int side : {0, 1})
                workers.post([&, i, end, side] { hashFiles(i, end, side); });
            i = end;
        }
        workers.waitIdle();
    }
    return first;
}

// For each file, the least name of the names that are one file with it: in the source only where all of the
// file's names lie inside the tree (the copy keeps those links, and makes separate files of the others), in the
// copy wherever names share a file.
QHash<QByteArray, QByteArray> linkPartners(const Snapshot& tree, bool wholeGroupsOnly)
{
    QHash<QByteArray, QByteArray> partners;
    for (const auto& [inode, names] : tree.linkGroups) {
        if (names.size() < 2 || (wholeGroupsOnly && names.size() < tree.entries.value(names.front()).links))
            continue;
        const QByteArray least = *std::min_element(names.begin(), names.end());
        for (const QByteArray& name : names)
            partners.insert(name, least);
    }
    return partners;
}

}  // namespace

std::optional<QString> verify(const QString& source, const QString& destination, const CancellationTest& isCancelled,
                              const Progress& progress)
{
    const auto sourceTree = snapshot(source, isCancelled, progress);
    const auto destinationTree = sourceTree ? snapshot(destination, isCancelled, progress) : std::nullopt;
    if (!sourceTree || !destinationTree)
        return text(QStringLiteral("relocation.verify.cancelled"));
    const auto& mine = sourceTree->entries;
    const auto& theirs = destinationTree->entries;
    if (mine.size() != theirs.size())
        return formatLocalized(text(QStringLiteral("relocation.verify.countMismatch")),
                               {qint64(mine.size()), qint64(theirs.size())});

    // Everything but the contents first: it costs no reading.
    for (auto it = mine.cbegin(); it != mine.cend(); ++it) {
        if (isCancelled())
            return text(QStringLiteral("relocation.verify.cancelled"));
        const QByteArray& relative = it.key();
        const Entry& entry = it.value();
        const auto other = theirs.constFind(relative);
        if (other == theirs.cend())
            return failure(text(QStringLiteral("relocation.verify.missingEntry")), relative);
        if (entry.kind != other->kind)
            return failure(text(QStringLiteral("relocation.verify.typeMismatch")), relative);
        if (entry.kind == Kind::file && entry.size != other->size)
            return failure(text(QStringLiteral("relocation.verify.sizeMismatch")), relative);
        if (entry.kind == Kind::symlink && entry.linkTarget != other->linkTarget)
            return failure(text(QStringLiteral("relocation.verify.contentMismatch")), relative);
    }
    // The copy links the same names to one file as the source, no more and no fewer; each such file is then
    // read once.
    const auto sourcePartners = linkPartners(*sourceTree, true);
    const auto copyPartners = linkPartners(*destinationTree, false);
    for (const FileRef& file : sourceTree->files)
        if (sourcePartners.value(file.relative, file.relative) != copyPartners.value(file.relative, file.relative))
            return failure(text(QStringLiteral("relocation.verify.linkMismatch")), file.relative);
    Snapshot tree = *sourceTree;
    std::erase_if(tree.files, [&](const FileRef& file) {
        return sourcePartners.value(file.relative, file.relative) != file.relative;
    });
    return compareContents(source, destination, tree, isCancelled);
}

}  // namespace tarnwick::DirectoryVerifier
