#include "scan/SizeAccountant.h"

#include "platform/FolderFd.h"
#include "platform/NativePath.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace tarnwick::SizeAccountant {
namespace {

// A worker keeps at most this many folders open on its way down; deeper folders are queued by
// path, so a deep tree cannot exhaust descriptors.
constexpr int maxOpenDepth = 48;
// Helpers join only once a walk has proved big; small folders are measured on the calling thread.
constexpr int foldersBeforeHelpers = 64;
constexpr unsigned maxWorkers = 8;

struct LinkedFile {
    qint64 allocated;
    qint64 logical;
};
using LinkSet = std::unordered_map<InodeKey, LinkedFile, InodeKeyHash>;

struct PendingFolder {
    int fd;  // open folder, or -1 to open `path`
    std::string path;
};

struct Walk;

struct Worker {
    Walk& walk;
    qint64 allocated = 0;
    qint64 logical = 0;
    LinkSet links;  // files with two or more links, first seen by this worker
    int foldersSeen = 0;
    bool skipped = false;  // something below could not be opened, listed or examined

    explicit Worker(Walk& w) : walk(w) {}
    void account(const struct stat& st);
    void walkFolder(int fd, const std::string& path, int depth);
    void drainQueue();
};

// State shared by the workers of one measurement.
struct Walk {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<PendingFolder> queue;
    std::string root;  // the measured folder; queued paths lie below it
    int workers = 1;
    int idle = 0;
    bool done = false;
    // idle - queued, read without the lock to decide whether to hand a folder over.
    std::atomic<int> wanted{0};

    Worker* caller = nullptr;  // the measuring thread; only it starts helpers
    bool helpersStarted = false;
    std::vector<std::unique_ptr<Worker>> helpers;
    std::vector<std::thread> threads;

    void updateWanted() { wanted.store(idle - int(queue.size()), std::memory_order_relaxed); }

    void push(PendingFolder folder)
    {
        {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(folder));
            updateWanted();
        }
        wake.notify_one();
    }

    // Hands `fd` to an idle worker when one is waiting for work.
    bool offer(int fd, const std::string& path)
    {
        if (wanted.load(std::memory_order_relaxed) <= 0)
            return false;
        {
            std::lock_guard lock(mutex);
            if (idle - int(queue.size()) <= 0)
                return false;
            queue.push_back({fd, path});
            updateWanted();
        }
        wake.notify_one();
        return true;
    }

    void startHelpers()
    {
        helpersStarted = true;
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        const unsigned count = std::min(hardware, maxWorkers) - 1;
        helpers.reserve(count);
        threads.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            auto worker = std::make_unique<Worker>(*this);
            {
                std::lock_guard lock(mutex);
                ++workers;
            }
            try {
                threads.emplace_back([w = worker.get()] { w->drainQueue(); });
            } catch (const std::system_error&) {
                std::lock_guard lock(mutex);
                --workers;
                break;
            }
            helpers.push_back(std::move(worker));
        }
    }
};

void Worker::account(const struct stat& st)
{
    const qint64 blocks = qint64(st.st_blocks) * 512;
    const qint64 size = qint64(st.st_size);
    if (st.st_nlink < 2) {
        allocated += blocks;
        logical += size;
        return;
    }
    links.try_emplace(InodeKey{qint64(st.st_dev), quint64(st.st_ino)}, LinkedFile{blocks, size});
}

void Worker::walkFolder(int fd, const std::string& path, int depth)
{
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        skipped = true;
        return;
    }
    const int dirFd = ::dirfd(dir);
    if (this == walk.caller && !walk.helpersStarted && ++foldersSeen >= foldersBeforeHelpers)
        walk.startHelpers();
    std::vector<std::string> subfolders;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            skipped = skipped || errno != 0;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        if (entry->d_type == DT_DIR) {
            subfolders.emplace_back(name);
            continue;
        }
        struct stat st;
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            skipped = true;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (entry->d_type == DT_UNKNOWN)
                subfolders.emplace_back(name);
            continue;
        }
        account(st);
    }

    for (const std::string& name : subfolders) {
        std::string childPath = path;
        childPath += '/';
        childPath += name;
        if (depth + 1 >= maxOpenDepth) {
            walk.push({-1, std::move(childPath)});
            continue;
        }
        const int child = FolderFd::openFolderAt(dirFd, name.c_str());
        if (child < 0) {
            if (errno == EMFILE || errno == ENFILE)
                walk.push({-1, std::move(childPath)});
            else
                skipped = true;  // unreadable, or replaced by something that is not a folder
            continue;
        }
        if (walk.offer(child, childPath))
            continue;
        walkFolder(child, childPath, depth + 1);
    }
    ::closedir(dir);
}

void Worker::drainQueue()
{
    for (;;) {
        PendingFolder next;
        {
            std::unique_lock lock(walk.mutex);
            ++walk.idle;
            walk.updateWanted();
            while (walk.queue.empty() && !walk.done) {
                if (walk.idle == walk.workers) {
                    walk.done = true;
                    walk.wake.notify_all();
                    break;
                }
                walk.wake.wait(lock);
            }
            if (walk.queue.empty())
                return;
            next = std::move(walk.queue.front());
            walk.queue.pop_front();
            --walk.idle;
            walk.updateWanted();
        }
        int fd = next.fd;
        if (fd < 0)
            fd = FolderFd::openBelow(walk.root, next.path);
        if (fd >= 0)
            walkFolder(fd, next.path, 0);
        else
            skipped = true;
    }
}

}  // namespace

Usage measure(const QString& path)
{
    return measureReporting(path).usage;
}

Measurement measureReporting(const QString& path)
{
    const QByteArray native = nativePath(path).value_or(QByteArray());
    struct stat st;
    if (native.isEmpty() || ::lstat(native.constData(), &st) != 0)
        return {{}, false, std::nullopt};
    if (!S_ISDIR(st.st_mode))
        return {{qint64(st.st_blocks) * 512, qint64(st.st_size)}, true, st};

    const int fd = FolderFd::openFolder(native);
    if (fd < 0)
        return {{}, false, st};

    Walk walk;
    walk.root.assign(native.constData(), size_t(native.size()));
    Worker caller(walk);
    walk.caller = &caller;
    caller.walkFolder(fd, walk.root, 0);
    caller.drainQueue();
    for (std::thread& thread : walk.threads)
        thread.join();

    // Workers saw their linked files independently; the union counts each inode once.
    Usage usage{caller.allocated, caller.logical};
    bool complete = !caller.skipped;
    LinkSet links = std::move(caller.links);
    for (const auto& helper : walk.helpers) {
        usage.allocatedBytes += helper->allocated;
        usage.logicalBytes += helper->logical;
        complete = complete && !helper->skipped;
        for (const auto& [key, file] : helper->links)
            links.try_emplace(key, file);
    }
    for (const auto& [key, file] : links) {
        usage.allocatedBytes += file.allocated;
        usage.logicalBytes += file.logical;
    }
    return {usage, complete, st};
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
