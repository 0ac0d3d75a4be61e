#include "deepclean/DuplicateScanner.h"

#include "deepclean/ContentComparison.h"
#include "deepclean/DuplicateWork.h"
#include "core/CancellationFlag.h"
#include "deepclean/LargeFileScanner.h"
#include "platform/data/Crypto.h"
#include "platform/fs/DirWalker.h"
#include "platform/fs/FdIo.h"
#include "platform/fs/UniqueFd.h"
#include "platform/system/ProcStatus.h"
#include "platform/system/Workers.h"
#include "scan/SizeAccountant.h"

#include <QFile>
#include <QHash>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <limits>
#include <memory>
#include <numeric>
#include <span>
#include <tuple>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace tarnwick::DuplicateScanner {
namespace {

constexpr int reportEveryEntries = 512;
constexpr int reportEveryDigests = 8;
constexpr qint64 window = 32 * 1024;
// Up to this length the two windows of the fingerprint cover the whole file.
constexpr qint64 wholeCovered = 2 * window;
constexpr qsizetype readSize = 1024 * 1024;
// The first and last block of a larger file tell most files of one length apart before any full read.
constexpr qint64 endBlock = 4096;
// Files of one length and ends are read side by side and compared, the content hashed once per set of
// equal files; sets larger than this are hashed file by file, which holds fewer open at a time.
constexpr std::size_t maxSideBySide = 64;

using ContentComparison::Digest;
using ContentComparison::digestOf;
using ContentComparison::readAt;
using DuplicateWork::forEqualRuns;
using DuplicateWork::hashAll;
using DuplicateWork::HashWorker;
using DuplicateWork::Index;
using DuplicateWork::runWorkers;

QString hex(const Digest& digest)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest.data()), qsizetype(digest.size())).toHex());
}

void feedLength(Sha256& sha, quint64 length)
{
    unsigned char prefix[8];
    for (int i = 0; i < 8; ++i)
        prefix[i] = static_cast<unsigned char>(length >> (8 * i));
    sha.update(prefix, sizeof prefix);
}

std::optional<Digest> quickDigest(int fd, Sha256& sha)
{
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0)
        return std::nullopt;
    const quint64 length = quint64(end);
    feedLength(sha, length);
    char data[window];
    if (length > 0)
        sha.update(data, size_t(readAt(fd, data, std::min<qint64>(qint64(length), window), 0)));
    if (qint64(length) > window)
        sha.update(data, size_t(readAt(fd, data, window, qint64(length) - window)));
    return digestOf(sha);
}

std::optional<Digest> fullDigest(int fd, Sha256& sha, QByteArray& buffer)
{
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (buffer.size() < readSize)
        buffer.resize(readSize);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(readSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            sha.finish();  // leaves the digest ready for the next file
            return std::nullopt;
        }
        if (n == 0)
            break;
        sha.update(buffer.constData(), size_t(n));
    }
    return digestOf(sha);
}

// Opens a collected file by its path and looks at it once, on the descriptor: none unless it is still the
// regular file collected.
int checked(int fd, qint64 device, quint64 inode, OpenFileStatus& status)
{
    if (fd < 0)
        return -1;
    const auto looked = openFileStatus(fd);
    if (!looked || looked->identity.type != S_IFREG || looked->identity.device != device ||
        looked->identity.inode != inode) {
        ::close(fd);
        return -1;
    }
    status = *looked;
    return fd;
}

int openChecked(const QByteArray& path, qint64 device, quint64 inode, OpenFileStatus& status)
{
    return checked(DirWalker::openPath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK), device, inode, status);
}

// The identity and mount the first open saw, packed for the files of the groups reported.
struct Seen {
    std::uint64_t mount = 0;
    std::int64_t birthSeconds = 0;
    std::int64_t changeSeconds = 0;
    std::uint32_t birthNanoseconds = 0;
    std::uint32_t changeNanoseconds = 0;
    bool known = false;
    bool hasMount = false;
    bool hasBirth = false;
    bool hasChange = false;

    static Seen of(const OpenFileStatus& status)
    {
        Seen seen;
        seen.known = true;
        seen.hasMount = status.mountId.has_value();
        seen.mount = status.mountId.value_or(0);
        if ((seen.hasBirth = status.identity.birth.has_value())) {
            seen.birthSeconds = status.identity.birth->seconds;
            seen.birthNanoseconds = status.identity.birth->nanoseconds;
        }
        if ((seen.hasChange = status.identity.change.has_value())) {
            seen.changeSeconds = status.identity.change->seconds;
            seen.changeNanoseconds = status.identity.change->nanoseconds;
        }
        return seen;
    }
    FileIdentity identity(qint64 device, quint64 inode) const
    {
        FileIdentity identity{device, inode, S_IFREG, std::nullopt, std::nullopt};
        if (hasBirth)
            identity.birth = FileStamp{birthSeconds, birthNanoseconds};
        if (hasChange)
            identity.change = FileStamp{changeSeconds, changeNanoseconds};
        return identity;
    }
};

// A key of the length and both end blocks; equal files have equal keys.
quint64 endsKey(qint64 length, const char* first, const char* last)
{
    const size_t seed = size_t(length) * 0x9e3779b97f4a7c15ULL;
    const size_t a = qHashBits(first, size_t(endBlock), seed);
    const size_t b = qHashBits(last, size_t(endBlock), a);
    return quint64(b) ^ (quint64(a) << 1);
}

QString extensionKey(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot <= 0 ? QString() : name.mid(dot + 1).toLower();
}

// The files that passed the first filter, packed: a scan may hold two hundred thousand of them. Paths
// are kept as their folder and name bytes and made into text only for the groups reported.
struct Packed {
    qint64 size = 0;  // length when collected
    qint64 device = 0;
    quint64 inode = 0;
    qint64 modified = 0;    // nanoseconds since 1970
    quint32 folder = 0;     // index into Collected::folders
    quint32 name = 0;       // offset of the NUL-terminated name in Collected::names
    quint32 extension = 0;  // index into Collected::extensions
    quint32 links = 1;
};

struct Collected {
    std::vector<Packed> files;
    std::vector<QByteArray> folders;
    std::string names;
    QStringList extensions;
    std::unordered_map<quint32, QStringList> otherNames;  // by index, for files with several links
    int lastReported = 0;
    bool cancelled = false;
    bool full = false;

    QByteArray rawPath(std::size_t i) const
    {
        const Packed& file = files[i];
        QByteArray path = folders[file.folder];
        if (path != "/")
            path += '/';
        return path += names.c_str() + file.name;
    }
    QString path(std::size_t i) const { return QFile::decodeName(rawPath(i)); }
    FileTime modified(std::size_t i) const { return FileTime(std::chrono::nanoseconds(files[i].modified)); }
};

// Whether one inode may be met under two roots, by a name that is its only one: the roots nest, or
// show one file system through two mounts. Otherwise only files with several links can be met twice.
bool rootsMayOverlap(const QStringList& roots)
{
    struct Root {
        QString path;
        std::optional<std::pair<FileIdentity, std::optional<std::uint64_t>>> seen;
    };
    std::vector<Root> looked;
    for (const QString& root : roots) {
        const auto recorded = fileIdentityAndMountAt(AT_FDCWD, QFile::encodeName(root).constData());
        looked.push_back({root, recorded ? std::optional(*recorded) : std::nullopt});
    }
    const auto inside = [](const QString& inner, const QString& outer) {
        return inner == outer || inner.startsWith(outer.endsWith(u'/') ? outer : outer + u'/');
    };
    for (std::size_t a = 0; a < looked.size(); ++a) {
        for (std::size_t b = a + 1; b < looked.size(); ++b) {
            if (inside(looked[a].path, looked[b].path) || inside(looked[b].path, looked[a].path))
                return true;
            if (looked[a].seen && looked[b].seen && looked[a].seen->first.device == looked[b].seen->first.device &&
                looked[a].seen->second != looked[b].seen->second)
                return true;
        }
    }
    return false;
}

Collected collect(qint64 minSize, const QStringList& roots, int maxFiles, const std::function<bool()>& isCancelled,
                  const std::function<void(int)>& progress)
{
    Collected collection;
    // The file taken for each inode met so far that may be met again.
    std::unordered_map<SizeAccountant::InodeKey, std::size_t, SizeAccountant::InodeKeyHash> taken;
    const bool overlapping = rootsMayOverlap(roots);
    QHash<QString, quint32> folderIndex;
    QHash<QString, quint32> extensionIndex;
    QString lastFolder;
    quint32 lastFolderIndex = 0;
    int visited = 0;
    const DirWalker::Options options{
        .skipHidden = true, .skipPackageContents = true, .stopOnError = false, .sameMount = true};
    for (const QString& root : roots) {
        if (collection.full || collection.cancelled)
            break;
        DirWalker::walk(root, options, [&](const DirWalker::Entry& entry) {
            if (isCancelled()) {
                collection.cancelled = true;
                return DirWalker::Step::Stop;
            }
            if (++visited % reportEveryEntries == 0) {
                collection.lastReported = visited;
                if (progress)
                    progress(visited);
            }
            const struct stat& st = entry.st;
            if (!S_ISREG(st.st_mode) || qint64(st.st_size) < minSize)
                return DirWalker::Step::Continue;
            // Every file once per device and inode: its other hard links, and the same name met again
            // through overlapping roots, are not copies of it; they stay with it as its other names.
            if (overlapping || st.st_nlink > 1) {
                const auto [at, fresh] =
                    taken.try_emplace({qint64(st.st_dev), quint64(st.st_ino)}, collection.files.size());
                if (!fresh) {
                    QStringList& others = collection.otherNames[quint32(at->second)];
                    if (entry.path != collection.path(at->second) && !others.contains(entry.path))
                        others << entry.path;
                    return DirWalker::Step::Continue;
                }
                // One more file than the cap allows: the result will say it was cut.
                if (qsizetype(collection.files.size()) >= maxFiles) {
                    taken.erase(at);
                    collection.full = true;
                    return DirWalker::Step::Stop;
                }
            } else if (qsizetype(collection.files.size()) >= maxFiles) {
                collection.full = true;
                return DirWalker::Step::Stop;
            }
            const QStringView folder = QStringView(entry.path).left(entry.path.size() - entry.name.size() - 1);
            if (folder != lastFolder || collection.folders.empty()) {
                lastFolder = folder.isEmpty() ? QStringLiteral("/") : folder.toString();
                auto slot = folderIndex.constFind(lastFolder);
                if (slot == folderIndex.cend()) {
                    slot = folderIndex.insert(lastFolder, quint32(collection.folders.size()));
                    collection.folders.push_back(QFile::encodeName(lastFolder));
                }
                lastFolderIndex = slot.value();
            }
            const QString extension = extensionKey(entry.name);
            auto ext = extensionIndex.constFind(extension);
            if (ext == extensionIndex.cend()) {
                ext = extensionIndex.insert(extension, quint32(collection.extensions.size()));
                collection.extensions << extension;
            }
            Packed file;
            file.size = qint64(st.st_size);
            file.device = qint64(st.st_dev);
            file.inode = quint64(st.st_ino);
            file.modified = qint64(st.st_mtim.tv_sec) * 1'000'000'000 + qint64(st.st_mtim.tv_nsec);
            file.folder = lastFolderIndex;
            file.name = quint32(collection.names.size());
            file.extension = ext.value();
            file.links = quint32(std::min<nlink_t>(st.st_nlink, std::numeric_limits<quint32>::max()));
            const QByteArray name = QFile::encodeName(entry.name);
            collection.names.append(name.constData(), std::size_t(name.size())).append(1, '\0');
            collection.files.push_back(file);
            return DirWalker::Step::Continue;
        });
    }
    if (collection.cancelled)
        collection.files.clear();
    return collection;
}

// The identity and mount of a collected file as a move later checks them; none when its name no longer
// leads to the file collected.
std::optional<std::pair<FileIdentity, std::optional<std::uint64_t>>> identityOf(const Collected& collection,
                                                                                std::size_t i)
{
    const QByteArray path = collection.rawPath(i);
    const qsizetype slash = path.lastIndexOf('/');
    // A path the system would refuse is looked at from its folder, opened in pieces.
    UniqueFd parent;
    if (path.size() >= PATH_MAX)
        parent.reset(DirWalker::openPath(path.left(std::max<qsizetype>(slash, 1)), O_PATH | O_DIRECTORY));
    if (path.size() >= PATH_MAX && !parent.isOpen())
        return std::nullopt;
    const auto recorded = parent.isOpen() ? fileIdentityAndMountAt(parent.get(), path.constData() + slash + 1)
                                          : fileIdentityAndMountAt(AT_FDCWD, path.constData());
    if (!recorded || recorded->first.device != collection.files[i].device ||
        recorded->first.inode != collection.files[i].inode)
        return std::nullopt;
    return *recorded;
}

FileItem itemOf(const Collected& collection, std::size_t i)
{
    FileItem item{collection.path(i),
                  collection.files[i].size,
                  collection.modified(i),
                  {},
                  {},
                  qint64(collection.files[i].links),
                  {}};
    if (const auto others = collection.otherNames.find(quint32(i)); others != collection.otherNames.end())
        item.otherNames = others->second;
    return item;
}

}  // namespace

QStringList defaultRoots(const QString& home)
{
    return LargeFileScanner::defaultRoots(home);
}

Collection collectCandidates(qint64 minSize, const QStringList& roots, int maxFiles,
                             const std::function<bool()>& isCancelled, const std::function<void(int)>& progress)
{
    const Collected collected = collect(minSize, roots, maxFiles, isCancelled, progress);
    Collection collection;
    collection.lastReported = collected.lastReported;
    collection.cancelled = collected.cancelled;
    collection.full = collected.full;
    for (std::size_t i = 0; i < collected.files.size(); ++i) {
        const auto recorded = identityOf(collected, i);
        if (!recorded)
            continue;  // replaced while looked at
        FileItem item = itemOf(collected, i);
        item.identity = recorded->first;
        item.mountId = recorded->second;
        collection.candidates.push_back({std::move(item), collected.files[i].device, collected.files[i].inode});
    }
    return collection;
}

std::optional<QString> quickHash(const Candidate& candidate, Sha256& sha)
{
    OpenFileStatus status;
    const int fd = openChecked(QFile::encodeName(candidate.item.path), candidate.device, candidate.inode, status);
    if (fd < 0)
        return std::nullopt;
    const std::optional<Digest> digest = quickDigest(fd, sha);
    ::close(fd);
    return digest ? std::optional(hex(*digest)) : std::nullopt;
}

std::optional<QString> fullHash(const Candidate& candidate, Sha256& sha, QByteArray& buffer)
{
    OpenFileStatus status;
    const int fd = openChecked(QFile::encodeName(candidate.item.path), candidate.device, candidate.inode, status);
    if (fd < 0)
        return std::nullopt;
    const std::optional<Digest> digest = fullDigest(fd, sha, buffer);
    ::close(fd);
    return digest ? std::optional(hex(*digest)) : std::nullopt;
}

qint64 wastedBytes(const Group& group)
{
    qint64 wasted = 0;
    for (qsizetype i = 1; i < group.files.size(); ++i) {
        if (freesSpace(group.files[i]))
            wasted += group.sizeBytes;
    }
    return wasted;
}

namespace {

// The file at `name` in `folder` (or at a path from the working folder) is still the one first opened, with
// the change time it had then (a write since, of its length too, moves it).
bool unchangedSinceFirstOpen(int folder, const char* name, const Packed& file, const Seen& seen)
{
    const auto now = fileIdentityAt(folder, name);
    if (!now || now->type != S_IFREG || now->device != file.device || now->inode != file.inode)
        return false;
    if (!seen.hasChange || !now->change)
        return !seen.hasChange && !now->change;
    return now->change->seconds == seen.changeSeconds && now->change->nanoseconds == seen.changeNanoseconds;
}

// One scan after the files are collected, stage by stage: each stage narrows the files that may still have a
// copy, the cheapest look first.
class Scan {
public:
    Scan(const Collected& collection, int threads, const CancellationFlag& cancellation,
         const std::function<void(int)>& progress, const ScanHooks& hooks)
        : collection_(collection), files_(collection.files), threads_(threads), cancellation_(cancellation),
          progress_(progress), hooks_(hooks), kinds_(files_.size(), failed), digests_(files_.size()),
          keys_(files_.size(), 0), seen_(files_.size()), workers_(std::size_t(threads))
    {
    }

    Result run(int maxGroups)
    {
        byLengthAndExtension();
        if (cancelled())
            return {};
        fingerprint();
        if (cancelled())
            return {};
        bucketByFingerprint();
        compareContents();
        if (cancelled())
            return {};
        dropChangedFiles();
        if (cancelled())
            return {};
        return grouped(maxGroups);
    }

private:
    enum Kind : unsigned char { failed, ends, whole };
    // A group is a stretch of `digested_`, its members sorted in place.
    struct Found {
        std::size_t first;
        std::size_t count;
        qint64 size;
        qint64 waste;
    };
    struct OpenSet {
        std::vector<int> fds;
        std::vector<Index> opened;
        std::size_t members = 0;
        std::unique_ptr<ContentComparison::SideBySide> compare;
    };

    bool cancelled() const { return cancellation_.isCancelled(); }

    void report(qint64 count) const
    {
        if (progress_)
            progress_(int(count));
    }

    // First stage: equal length and extension.
    void byLengthAndExtension()
    {
        std::vector<Index> all(files_.size());
        std::iota(all.begin(), all.end(), Index(0));
        forEqualRuns(
            all,
            [&](Index a, Index b) {
                return std::tie(files_[a].size, files_[a].extension) < std::tie(files_[b].size, files_[b].extension);
            },
            [&](std::span<Index> run) { fingerprinted_.insert(fingerprinted_.end(), run.begin(), run.end()); });
    }

    // The folder of file `i` as the worker holds it open; none when it cannot be opened.
    int folderOf(Index i, HashWorker& worker) const
    {
        if (worker.folderIndex != files_[i].folder) {
            worker.folderIndex = files_[i].folder;
            worker.folder.reset(
                DirWalker::openPath(collection_.folders[files_[i].folder], O_PATH | O_DIRECTORY | O_NOFOLLOW));
        }
        return worker.folder.isOpen() ? worker.folder.get() : -1;
    }

    int openInFolder(Index i, HashWorker& worker, OpenFileStatus& status) const
    {
        const int folder = folderOf(i, worker);
        if (folder < 0)
            return openChecked(collection_.rawPath(i), files_[i].device, files_[i].inode, status);
        return checked(::openat(folder, collection_.names.c_str() + files_[i].name,
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC),
                       files_[i].device, files_[i].inode, status);
    }

    // Second stage, one open and one look at each file: a file the size of two windows or less is read whole
    // in one read, its digest final; a larger one gives a key of its length and end blocks.
    void fingerprint()
    {
        // Files of one folder one after another, so a worker opens most of them from the folder it holds.
        std::stable_sort(fingerprinted_.begin(), fingerprinted_.end(),
                         [&](Index a, Index b) { return files_[a].folder < files_[b].folder; });
        std::atomic<std::size_t> nextFile{0};
        runWorkers(
            workers_,
            int(std::min<std::size_t>(std::size_t(threads_), std::max<std::size_t>(fingerprinted_.size(), 1))),
            [&](HashWorker& worker, const std::function<void()>&) { fingerprintFiles(worker, nextFile); }, [] {});
    }

    // Small files are read into buffers of their own and hashed three at a time, the streams side by side:
    // one stream leaves the processor's SHA unit mostly idle.
    void fingerprintFiles(HashWorker& worker, std::atomic<std::size_t>& nextFile)
    {
        constexpr std::size_t streams = DuplicateWork::setsAtOnce;
        PairedSha256::State states[streams];
        char* slot[streams];
        for (std::size_t k = 0; k < streams; ++k)
            slot[k] = worker.sideBySide[k].reserve(std::size_t(wholeCovered) + 1);
        Index waiting[streams];
        ContentComparison::Feed feeds[streams];
        std::size_t held = 0;
        const auto hashHeld = [&] {
            PairedSha256::State::updateTogether(std::span(feeds, held));
            for (std::size_t k = 0; k < held; ++k) {
                digests_[waiting[k]] = states[k].finish();
                kinds_[waiting[k]] = whole;
            }
            held = 0;
        };
        for (;;) {
            const std::size_t at = nextFile.fetch_add(1, std::memory_order_relaxed);
            if (at >= fingerprinted_.size() || cancelled())
                break;
            const Index i = fingerprinted_[at];
            OpenFileStatus status;
            const int fd = openInFolder(i, worker, status);
            if (fd < 0)
                continue;
            seen_[i] = Seen::of(status);
            const qint64 length = status.size;
            if (length <= wholeCovered) {
                // One read of one byte more than the length: a file grown since is not taken for what it was.
                ssize_t n;
                do
                    n = ::pread(fd, slot[held], size_t(length + 1), 0);
                while (n < 0 && errno == EINTR);
                if (n == length) {
                    feeds[held] = {&states[held], slot[held], std::size_t(length)};
                    waiting[held++] = i;
                    if (held == streams)
                        hashHeld();
                }
            } else {
                readEnds(fd, i, length, worker);
            }
            ::close(fd);
        }
        hashHeld();
    }

    void readEnds(int fd, Index i, qint64 length, HashWorker& worker)
    {
        if (worker.buffer.size() < 2 * endBlock)
            worker.buffer.resize(2 * endBlock);
        char* first = worker.buffer.data();
        char* last = first + endBlock;
        if (readAt(fd, first, endBlock, 0) == endBlock && readAt(fd, last, endBlock, length - endBlock) == endBlock) {
            keys_[i] = endsKey(length, first, last);
            kinds_[i] = ends;
        }
    }

    // The members of buckets of two or more after the second stage, and the stretches of them still to be
    // read whole.
    void bucketByFingerprint()
    {
        std::vector<Index> made;
        for (const Index i : fingerprinted_) {
            if (kinds_[i] != failed)
                made.push_back(i);
        }
        std::vector<Index>().swap(fingerprinted_);
        forEqualRuns(
            made,
            [&](Index a, Index b) {
                return std::tie(files_[a].size, kinds_[a], keys_[a], digests_[a]) <
                       std::tie(files_[b].size, kinds_[b], keys_[b], digests_[b]);
            },
            [&](std::span<Index> run) {
                digested_.insert(digested_.end(), run.begin(), run.end());
                if (kinds_[run.front()] == ends) {
                    sets_.emplace_back(compared_.size(), run.size());
                    compared_.insert(compared_.end(), run.begin(), run.end());
                }
            });
    }

    void madeSoFar(std::size_t made)
    {
        const std::size_t step = made / reportEveryDigests * reportEveryDigests;
        if (step > digestsMade_ / reportEveryDigests * reportEveryDigests)
            report(collection_.lastReported + qint64(step));
        digestsMade_ = made;
    }

    // Third stage: the whole content, files of a set side by side. Files whose digest is final count as made.
    void compareContents()
    {
        const std::size_t alreadyFinal = digested_.size() - compared_.size();
        if (alreadyFinal > 0)
            madeSoFar(alreadyFinal);
        for (const Index i : compared_)
            kinds_[i] = failed;  // until its content is read
        // The largest sets start first so no thread is left with one long set at the end.
        order_.resize(sets_.size());
        std::iota(order_.begin(), order_.end(), Index(0));
        const auto work = [&](Index s) { return files_[compared_[sets_[s].first]].size * qint64(sets_[s].second); };
        std::stable_sort(order_.begin(), order_.end(), [&](Index a, Index b) { return work(a) > work(b); });
        compareThreads_ = int(std::min<std::size_t>(std::size_t(threads_), std::max<std::size_t>(order_.size(), 1)));
        fitDescriptorLimit();
        runWorkers(
            workers_, compareThreads_,
            [&](HashWorker& worker, const std::function<void()>& progressed) { compareSets(worker, progressed); },
            [&] { madeSoFar(alreadyFinal + contentsRead_.load(std::memory_order_relaxed)); });
        if (!cancelled())
            madeSoFar(alreadyFinal + contentsRead_.load());
    }

    // A thread holds at most two sets' worth of files side by side, one more open for a set hashed file by file and
    // the folder it opened last: within what the descriptor limit leaves, a set too large for that is hashed file by
    // file, and fewer threads compare where even small sets would not fit. An open refused would leave its file out.
    void fitDescriptorLimit()
    {
        const std::size_t left = std::size_t(std::max(FdIo::descriptorsLeft(), 0));
        constexpr std::size_t leastPerThread = 2 * 2 + 2;
        compareThreads_ = int(std::clamp<std::size_t>(left / leastPerThread, 1, std::size_t(compareThreads_)));
        const std::size_t perThread = left / std::size_t(compareThreads_);
        sideBySideLimit_ = std::clamp<std::size_t>(perThread > 2 ? (perThread - 2) / 2 : 0, 2, maxSideBySide);
    }

    // Further sets on one thread are hashed together with those it holds; one is taken only while enough
    // sets wait for every thread to hold as many, so no thread idles while another holds several.
    bool mayTakeAnother(std::size_t holding) const
    {
        const std::size_t taken = nextSet_.load(std::memory_order_relaxed);
        return taken < order_.size() && order_.size() - taken + holding >= (holding + 1) * std::size_t(compareThreads_);
    }

    // The files of a set too large to hold open together, one after another, each its own digest.
    void hashOneByOne(std::span<const Index> members, HashWorker& worker)
    {
        for (const Index i : members) {
            if (cancelled())
                return;
            OpenFileStatus status;
            const int fd = openChecked(collection_.rawPath(i), files_[i].device, files_[i].inode, status);
            if (fd < 0)
                continue;
            if (const std::optional<Digest> digest = fullDigest(fd, worker.sha, worker.buffer)) {
                digests_[i] = *digest;
                kinds_[i] = whole;
            }
            ::close(fd);
            contentsRead_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    using OpenSets = std::optional<OpenSet>[DuplicateWork::setsAtOnce];  // each reads into the buffer of its slot

    static std::size_t openCount(const OpenSets& open)
    {
        return std::size_t(std::ranges::count_if(open, &std::optional<OpenSet>::has_value));
    }

    // A third set only while the two held keep few files open, so a thread holds no more than two large sets.
    bool roomFor(const OpenSets& open, std::size_t holding) const
    {
        std::size_t held = 0;
        for (const std::optional<OpenSet>& set : open)
            held += set ? set->fds.size() : 0;
        return holding == 0 || (mayTakeAnother(holding) && (holding < 2 || held <= sideBySideLimit_));
    }

    void closeSet(std::optional<OpenSet>& set, const std::function<void()>& progressed)
    {
        for (const int fd : set->fds)
            ::close(fd);
        contentsRead_.fetch_add(set->members, std::memory_order_relaxed);
        set.reset();
        progressed();
    }

    // Takes sets while there is room: opens the files of each into a free slot, or hashes a set too large
    // for that at once.
    void takeSets(OpenSets& open, HashWorker& worker, const std::function<void()>& progressed)
    {
        while (openCount(open) < std::size(open) && !cancelled() && roomFor(open, openCount(open))) {
            const std::size_t at = nextSet_.fetch_add(1, std::memory_order_relaxed);
            if (at >= order_.size())
                break;
            const std::span<const Index> members(compared_.data() + sets_[order_[at]].first, sets_[order_[at]].second);
            if (members.size() > sideBySideLimit_) {
                hashOneByOne(members, worker);
                progressed();
                continue;
            }
            const auto free = std::size_t(std::ranges::find_if(open, [](const auto& held) { return !held; }) - open);
            OpenSet& set = open[free].emplace();
            set.members = members.size();
            for (const Index i : members) {
                OpenFileStatus status;
                const int fd = openChecked(collection_.rawPath(i), files_[i].device, files_[i].inode, status);
                if (fd < 0)
                    continue;
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
                set.fds.push_back(fd);
                set.opened.push_back(i);
            }
            set.compare = std::make_unique<ContentComparison::SideBySide>(set.fds, files_[members.front()].size,
                                                                          worker.sideBySide[free]);
        }
    }

    void compareSets(HashWorker& worker, const std::function<void()>& progressed)
    {
        OpenSets open;
        std::vector<ContentComparison::Feed> feeds;
        for (;;) {
            takeSets(open, worker, progressed);
            if (openCount(open) == 0 || cancelled())
                break;
            feeds.clear();
            for (std::optional<OpenSet>& set : open) {
                if (set)
                    set->compare->step(feeds);
            }
            PairedSha256::State::updateTogether(feeds);
            for (std::optional<OpenSet>& set : open) {
                if (!set || !set->compare->done())
                    continue;
                set->compare->finish([&](std::size_t k, const Digest& digest) {
                    digests_[set->opened[k]] = digest;
                    kinds_[set->opened[k]] = whole;
                });
                closeSet(set, progressed);
            }
        }
        for (std::optional<OpenSet>& set : open) {
            if (set)
                closeSet(set, progressed);
        }
    }

    // A file written while it was read can keep its length and have its modification time put back; its change
    // time, which no user can set, still moves. Such a file is no longer known to hold what was hashed. Only
    // files that share a digest with another would be grouped: they alone are looked at again, from the
    // folders the workers hold.
    void dropChangedFiles()
    {
        if (hooks_.contentsRead)
            hooks_.contentsRead();
        // Each file's folder opened again now: one held since the fingerprints may have been moved away since.
        for (HashWorker& worker : workers_)
            worker.forgetFolder();
        std::vector<Index> made;
        for (const Index i : digested_) {
            if (kinds_[i] == whole)
                made.push_back(i);
        }
        std::vector<Index> sharing;
        forEqualRuns(
            made, [&](Index a, Index b) { return digests_[a] < digests_[b]; },
            [&](std::span<Index> run) { sharing.insert(sharing.end(), run.begin(), run.end()); });
        std::stable_sort(sharing.begin(), sharing.end(),
                         [&](Index a, Index b) { return files_[a].folder < files_[b].folder; });
        hashAll(
            sharing, workers_, cancellation_,
            [&](Index i, HashWorker& worker) {
                const int folder = folderOf(i, worker);
                const bool same =
                    folder < 0
                        ? unchangedSinceFirstOpen(AT_FDCWD, collection_.rawPath(i).constData(), files_[i], seen_[i])
                        : unchangedSinceFirstOpen(folder, collection_.names.c_str() + files_[i].name, files_[i],
                                                  seen_[i]);
                if (!same)
                    kinds_[i] = failed;
                return true;
            },
            [](std::size_t) {});
    }

    // The groups, most waste first; a file without a digest is dropped.
    std::vector<Found> groups()
    {
        std::vector<Found> found;
        std::erase_if(digested_, [&](Index i) { return kinds_[i] != whole; });
        forEqualRuns(
            digested_, [&](Index a, Index b) { return digests_[a] < digests_[b]; },
            [&](std::span<Index> run) {
                // The length of the file collected first; oldest first, then the shorter path, then by path, the
                // text made only where the dates tie.
                const qint64 size = files_[*std::min_element(run.begin(), run.end())].size;
                std::stable_sort(run.begin(), run.end(), [&](Index a, Index b) {
                    if (files_[a].modified != files_[b].modified)
                        return files_[a].modified < files_[b].modified;
                    const QString pa = collection_.path(a), pb = collection_.path(b);
                    return pa.size() != pb.size() ? pa.size() < pb.size() : pa < pb;
                });
                qint64 waste = 0;
                for (std::size_t k = 1; k < run.size(); ++k) {
                    if (files_[run[k]].links <= 1)
                        waste += size;
                }
                found.push_back({std::size_t(run.data() - digested_.data()), run.size(), size, waste});
            });
        std::sort(found.begin(), found.end(), [&](const Found& a, const Found& b) {
            return a.waste != b.waste ? a.waste > b.waste : digests_[firstOf(a)] < digests_[firstOf(b)];
        });
        return found;
    }

    Index firstOf(const Found& group) const { return digested_[group.first]; }

    // Only the files of the groups reported get their text paths and identities, in the groups' order.
    Result grouped(int maxGroups)
    {
        std::vector<Found> found = groups();
        Result result;
        result.cut = collection_.full;
        if (found.size() > std::size_t(std::max(0, maxGroups))) {
            found.resize(std::size_t(std::max(0, maxGroups)));
            result.cut = true;
        }
        std::vector<Index> reported;
        for (const Found& group : found)
            reported.insert(reported.end(), digested_.begin() + qsizetype(group.first),
                            digested_.begin() + qsizetype(group.first + group.count));
        std::vector<Index> positions(reported.size());
        std::iota(positions.begin(), positions.end(), Index(0));
        std::vector<std::optional<FileItem>> items(reported.size());
        hashAll(
            positions, workers_, cancellation_,
            [&](Index slot, HashWorker&) {
                const Index i = reported[slot];
                // The file as its descriptor showed it when it was read; a move checks its name against it.
                FileItem item = itemOf(collection_, i);
                item.identity = seen_[i].identity(files_[i].device, files_[i].inode);
                if (seen_[i].hasMount)
                    item.mountId = seen_[i].mount;
                items[slot] = std::move(item);
                return true;
            },
            [](std::size_t) {});
        std::size_t slot = 0;
        for (const Found& group : found) {
            Group made{hex(digests_[firstOf(group)]), group.size, {}};
            for (std::size_t k = 0; k < group.count; ++k, ++slot) {
                if (items[slot])
                    made.files.push_back(std::move(*items[slot]));
            }
            if (made.files.size() >= 2)
                result.groups.push_back(std::move(made));
        }
        report(collection_.lastReported + qint64(digestsMade_));
        return result;
    }

    const Collected& collection_;
    const std::vector<Packed>& files_;
    const int threads_;
    const CancellationFlag& cancellation_;
    const std::function<void(int)>& progress_;
    const ScanHooks& hooks_;
    std::vector<Kind> kinds_;  // each slot written by one thread only
    std::vector<Digest> digests_;
    std::vector<quint64> keys_;
    std::vector<Seen> seen_;
    std::vector<HashWorker> workers_;  // one per thread, for every stage
    std::vector<Index> fingerprinted_;
    std::vector<Index> digested_;                            // members of buckets of two or more after the second stage
    std::vector<std::pair<std::size_t, std::size_t>> sets_;  // stretches of `compared_` still to be read whole
    std::vector<Index> compared_;
    std::vector<Index> order_;  // of `sets_`, the largest first
    int compareThreads_ = 1;
    std::size_t sideBySideLimit_ = maxSideBySide;  // the most files of one set read side by side
    std::atomic<std::size_t> nextSet_{0};
    std::atomic<std::size_t> contentsRead_{0};
    std::size_t digestsMade_ = 0;
};

}  // namespace

Result scan(qint64 minSize, const QStringList& roots, int maxFiles, int maxGroups, const CancellationFlag& cancellation,
            const std::function<void(int)>& progress, int threads, const ScanHooks& hooks)
{
    if (threads <= 0)
        threads = std::max(1, QThread::idealThreadCount());
    // Room for every descriptor the comparison's threads may hold: grown later, the table would stall every
    // thread opening a file at each doubling. Alone in its process the scan grows it at once for nothing;
    // beside other threads the kernel first waits for every processor to pass a quiescent state, which then
    // passes while the files are collected. A scan on one thread meets at most that wait itself.
    const auto reserve = [threads] {
        FdIo::reserveDescriptors(threads * int(DuplicateWork::setsAtOnce * maxSideBySide + 2));
    };
    WorkGroup reserving;
    if (threadsOfThisProcess() == 1)
        reserve();
    else if (threads > 1)
        reserving.start(reserve);
    const Collected collection = collect(
        minSize, roots, maxFiles, [&] { return cancellation.isCancelled(); }, progress);
    if (collection.cancelled || collection.files.empty() || cancellation.isCancelled())
        return {};
    return Scan(collection, threads, cancellation, progress, hooks).run(maxGroups);
}

}  // namespace tarnwick::DuplicateScanner
