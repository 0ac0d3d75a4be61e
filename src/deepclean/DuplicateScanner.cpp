#include "deepclean/DuplicateScanner.h"

#include "core/CancellationFlag.h"
#include "deepclean/LargeFileScanner.h"
#include "platform/Crypto.h"
#include "platform/DirWalker.h"
#include "scan/SizeAccountant.h"

#include <QFile>
#include <QHash>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace tarnwick::DuplicateScanner {
namespace {

constexpr int reportEveryEntries = 512;
constexpr int reportEveryDigests = 8;
constexpr qint64 window = 32 * 1024;
constexpr qsizetype readSize = 1024 * 1024;

// Opens the collected file for reading; none when the name now leads elsewhere: a FIFO would block
// the scan, and another file would be hashed under this one's name and date.
int openCollected(const Candidate& candidate)
{
    const int fd = DirWalker::openPath(candidate.item.path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || qint64(st.st_dev) != candidate.device
        || quint64(st.st_ino) != candidate.inode) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads up to `count` bytes at `offset`; a failed read gives nothing.
qsizetype readAt(int fd, char* data, qint64 count, qint64 offset)
{
    qint64 total = 0;
    while (total < count) {
        const ssize_t n = ::pread(fd, data + total, size_t(count - total), off_t(offset + total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0)
            break;
        total += n;
    }
    return qsizetype(total);
}

QString hex(const QByteArray& digest) { return QString::fromLatin1(digest.toHex()); }

QString extensionKey(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    const qsizetype dot = path.lastIndexOf(u'.');
    if (dot <= slash + 1)
        return {};
    return path.mid(dot + 1).toLower();
}

struct HashWorker {
    Sha256 sha;
    QByteArray buffer{readSize, Qt::Uninitialized};
};

// Computes `work(i)` for every index in `order` on `threads` threads and stores it in results[i].
// The calling thread waits and calls `onMade` with the number of results made so far whenever it grows;
// false when the flag stopped the work.
template <typename Work>
bool hashAll(const std::vector<std::size_t>& order, std::vector<std::optional<QString>>& results, int threads,
             const CancellationFlag& cancellation, const Work& work, const std::function<void(std::size_t)>& onMade)
{
    if (order.empty())
        return !cancellation.isCancelled();
    if (threads <= 1) {
        HashWorker worker;
        std::size_t made = 0;
        for (const std::size_t i : order) {
            if (cancellation.isCancelled())
                return false;
            results[i] = work(i, worker);
            if (results[i])
                onMade(++made);
        }
        return true;
    }

    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::atomic<std::size_t> next{0};
        std::size_t made = 0;
        int running = 0;
    } shared;
    const int count = int(std::min<std::size_t>(std::size_t(threads), order.size()));
    shared.running = count;
    QThreadPool pool;
    pool.setMaxThreadCount(count);
    for (int t = 0; t < count; ++t) {
        pool.start([&] {
            HashWorker worker;
            for (;;) {
                const std::size_t at = shared.next.fetch_add(1);
                if (at >= order.size() || cancellation.isCancelled())
                    break;
                const std::size_t i = order[at];
                results[i] = work(i, worker);  // each slot is written by one thread only
                if (results[i]) {
                    std::lock_guard lock(shared.mutex);
                    ++shared.made;
                    shared.changed.notify_one();
                }
            }
            std::lock_guard lock(shared.mutex);
            --shared.running;
            shared.changed.notify_one();
        });
    }
    std::size_t reported = 0;
    std::unique_lock lock(shared.mutex);
    for (;;) {
        shared.changed.wait(lock, [&] { return shared.made != reported || shared.running == 0; });
        if (shared.made != reported) {
            reported = shared.made;
            lock.unlock();
            onMade(reported);
            lock.lock();
        }
        if (shared.running == 0 && shared.made == reported)
            break;
    }
    lock.unlock();
    pool.waitForDone();
    return !cancellation.isCancelled();
}

// Buckets that keep the order in which their keys first appeared.
struct OrderedBuckets {
    QHash<QString, std::size_t> index;
    std::vector<std::vector<std::size_t>> members;

    void add(const QString& key, std::size_t member)
    {
        auto it = index.constFind(key);
        if (it == index.cend()) {
            it = index.insert(key, members.size());
            members.emplace_back();
        }
        members[it.value()].push_back(member);
    }
};

}  // namespace

QStringList defaultRoots(const QString& home) { return LargeFileScanner::defaultRoots(home); }

Collection collectCandidates(qint64 minSize, const QStringList& roots, int maxFiles,
                             const std::function<bool()>& isCancelled, const std::function<void(int)>& progress)
{
    Collection collection;
    // The candidate taken for each file, by device and inode.
    std::unordered_map<SizeAccountant::InodeKey, std::size_t, SizeAccountant::InodeKeyHash> taken;
    int visited = 0;
    bool& full = collection.full;
    const DirWalker::Options options{
        .skipHidden = true, .skipPackageContents = true, .stopOnError = false, .sameMount = true};
    for (const QString& root : roots) {
        if (full || collection.cancelled)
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
            // Every file once per device and inode: its other hard links, and the same name met
            // again through overlapping roots, are not copies of it; they stay with it as its other names.
            const auto [at, fresh] =
                taken.try_emplace({qint64(st.st_dev), quint64(st.st_ino)}, collection.candidates.size());
            if (!fresh) {
                FileItem& first = collection.candidates[at->second].item;
                if (entry.path != first.path && !first.otherNames.contains(entry.path))
                    first.otherNames << entry.path;
                return DirWalker::Step::Continue;
            }
            // One more file than the cap allows: the result will say it was cut.
            if (qsizetype(collection.candidates.size()) >= maxFiles) {
                taken.erase(at);
                full = true;
                return DirWalker::Step::Stop;
            }
            const auto recorded = LargeFileScanner::recordedIdentity(entry.parentFd, entry.name, st);
            if (!recorded) {
                taken.erase(at);
                return DirWalker::Step::Continue;  // replaced while looked at
            }
            const FileTime modified{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
            FileItem item{entry.path,      qint64(st.st_size), modified, recorded->first,
                          recorded->second, qint64(st.st_nlink), {}};
            collection.candidates.push_back({std::move(item), qint64(st.st_dev), quint64(st.st_ino)});
            return DirWalker::Step::Continue;
        });
    }
    if (collection.cancelled)
        collection.candidates.clear();
    return collection;
}

std::optional<QString> quickHash(const Candidate& candidate, Sha256& sha)
{
    const int fd = openCollected(candidate);
    if (fd < 0)
        return std::nullopt;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) {
        ::close(fd);
        return std::nullopt;
    }
    const quint64 length = quint64(end);
    unsigned char prefix[8];
    for (int i = 0; i < 8; ++i)
        prefix[i] = static_cast<unsigned char>(length >> (8 * i));
    sha.update(prefix, sizeof prefix);
    char data[window];
    if (length > 0)
        sha.update(data, size_t(readAt(fd, data, std::min<qint64>(qint64(length), window), 0)));
    if (qint64(length) > window)
        sha.update(data, size_t(readAt(fd, data, window, qint64(length) - window)));
    ::close(fd);
    return hex(sha.finish());
}

std::optional<QString> fullHash(const Candidate& candidate, Sha256& sha, QByteArray& buffer)
{
    const int fd = openCollected(candidate);
    if (fd < 0)
        return std::nullopt;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (buffer.size() < readSize)
        buffer.resize(readSize);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), size_t(readSize));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            sha.finish();  // leaves the digest ready for the next file
            return std::nullopt;
        }
        if (n == 0)
            break;
        sha.update(buffer.constData(), size_t(n));
    }
    ::close(fd);
    return hex(sha.finish());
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

Result scan(qint64 minSize, const QStringList& roots, int maxFiles, int maxGroups,
            const CancellationFlag& cancellation, const std::function<void(int)>& progress, int threads)
{
    if (threads <= 0)
        threads = std::max(1, QThread::idealThreadCount());
    const auto report = [&](qint64 count) {
        if (progress)
            progress(int(count));
    };
    Collection collection = collectCandidates(
        minSize, roots, maxFiles, [&] { return cancellation.isCancelled(); }, progress);
    const std::vector<Candidate>& candidates = collection.candidates;
    if (collection.cancelled || candidates.empty() || cancellation.isCancelled())
        return {};

    OrderedBuckets bySizeAndExtension;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const FileItem& item = candidates[i].item;
        bySizeAndExtension.add(QString::number(item.sizeBytes) + u'-' + extensionKey(item.path), i);
    }

    std::vector<std::size_t> fingerprinted;
    for (const auto& members : bySizeAndExtension.members) {
        if (members.size() >= 2)
            fingerprinted.insert(fingerprinted.end(), members.begin(), members.end());
    }
    std::vector<std::optional<QString>> fingerprints(candidates.size());
    const bool fingerprintsDone = hashAll(
        fingerprinted, fingerprints, threads, cancellation,
        [&](std::size_t i, HashWorker& worker) { return quickHash(candidates[i], worker.sha); },
        [](std::size_t) {});
    if (!fingerprintsDone)
        return {};

    OrderedBuckets byFingerprint;
    for (const std::size_t i : fingerprinted) {
        if (fingerprints[i])
            byFingerprint.add(QString::number(candidates[i].item.sizeBytes) + u'-' + *fingerprints[i], i);
    }

    std::vector<std::size_t> digested;
    for (const auto& members : byFingerprint.members) {
        if (members.size() >= 2)
            digested.insert(digested.end(), members.begin(), members.end());
    }
    // The biggest files start first so no thread is left with one long file at the end.
    std::vector<std::size_t> schedule = digested;
    std::stable_sort(schedule.begin(), schedule.end(), [&](std::size_t a, std::size_t b) {
        return candidates[a].item.sizeBytes > candidates[b].item.sizeBytes;
    });
    std::vector<std::optional<QString>> digests(candidates.size());
    std::size_t digestsMade = 0;
    const bool digestsDone = hashAll(
        schedule, digests, threads, cancellation,
        [&](std::size_t i, HashWorker& worker) { return fullHash(candidates[i], worker.sha, worker.buffer); },
        [&](std::size_t made) {
            const std::size_t step = made / reportEveryDigests * reportEveryDigests;
            if (step > digestsMade / reportEveryDigests * reportEveryDigests)
                report(collection.lastReported + qint64(step));
            digestsMade = made;
        });
    if (!digestsDone)
        return {};

    OrderedBuckets byDigest;
    for (const std::size_t i : digested) {
        if (digests[i])
            byDigest.add(*digests[i], i);
    }
    QList<Group> groups;
    for (auto it = byDigest.index.cbegin(); it != byDigest.index.cend(); ++it) {
        const auto& members = byDigest.members[it.value()];
        if (members.size() < 2)
            continue;
        Group group{it.key(), candidates[members.front()].item.sizeBytes, {}};
        for (const std::size_t i : members)
            group.files.push_back(candidates[i].item);
        std::sort(group.files.begin(), group.files.end(), [](const FileItem& a, const FileItem& b) {
            if (a.modifiedAt != b.modifiedAt)
                return a.modifiedAt < b.modifiedAt;
            if (a.path.size() != b.path.size())
                return a.path.size() < b.path.size();
            return a.path < b.path;
        });
        groups.push_back(std::move(group));
    }
    std::sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
        const qint64 wasteA = wastedBytes(a), wasteB = wastedBytes(b);
        return wasteA != wasteB ? wasteA > wasteB : a.contentHash < b.contentHash;
    });
    Result result;
    result.cut = collection.full;
    if (groups.size() > std::max(0, maxGroups)) {
        groups.resize(std::max(0, maxGroups));
        result.cut = true;
    }
    result.groups = std::move(groups);
    report(collection.lastReported + qint64(digestsMade));
    return result;
}

}  // namespace tarnwick::DuplicateScanner
