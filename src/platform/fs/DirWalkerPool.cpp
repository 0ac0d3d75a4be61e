#include "platform/fs/DirWalkerPool.h"

#include "platform/fs/FolderFd.h"
#include "platform/fs/PackageFolders.h"
#include "platform/system/ThreadPriority.h"
#include "platform/fs/WalkThreadLimits.h"
#include "platform/system/Workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <utility>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::DirWalkerPool {
namespace {

// A thread keeps at most this many folders open on its way down; the subfolders of the deepest go on as a
// piece of their own that holds that one folder open, so a deep chain costs neither descriptors nor a walk
// down from the root per folder. Past `maxDeepPieces` such pieces waiting, deeper folders are queued by path
// and opened again name by name from the root.
constexpr int maxOpenDepth = 32;
constexpr long maxDeepPieces = 256;
std::atomic<long> deepPieces{0};
constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t listingBuffer = 64 * 1024;
// A thread gives work away only after listing this many entries itself, or after this long (a cold
// disk): waking a thread costs more than walking a small tree.
constexpr std::size_t handOffEntries = 256;
constexpr std::chrono::microseconds handOffTime{1000};
// How long a walking thread that ran out of work waits for more before it goes, and how many wait at a
// time. They sleep on a condition the queue signals: spinning would take the processor from the walk on
// a busy or single-core machine.
constexpr std::chrono::microseconds waitForWork{300};
constexpr int maxWaiting = 4;

struct Call;

struct TreeState {
    Tree* tree = nullptr;
    Call* call = nullptr;
    std::atomic<long> outstanding{0};  // folders queued or being walked
    std::atomic<bool> error{false};
    std::atomic<bool> stop{false};
    dev_t rootDevice = 0;
    std::optional<std::uint64_t> rootMount;  // none where the kernel gives no mount ids
    std::mutex unreadableLock;
    std::string unreadable;
};

// Something of the tree could not be read: the first such folder is named.
void noteError(TreeState& tree, std::string_view folder)
{
    tree.error = true;
    std::lock_guard lock(tree.unreadableLock);
    if (tree.unreadable.empty())
        tree.unreadable.assign(folder);
}

// One call of walk(): its trees and the thread waiting for them.
struct Call {
    std::atomic<long> remaining{0};  // trees not finished
    int nice = 0;
    std::mutex mutex;
    std::condition_variable finishedChanged;
    bool finished = false;
};

// A task of runAhead: run once, by a walking thread that takes it or by the caller that waits for it.
struct TaskGroup {
    std::mutex mutex;
    std::condition_variable doneChanged;
};

struct Task {
    const std::function<void()>* run = nullptr;
    int nice = 0;
    TaskGroup* group = nullptr;
    bool done = false;  // under the group's mutex
};

struct Item {
    TreeState* tree = nullptr;  // none for a task
    int fd = -1;  // the folder, or with `names` the folder holding them; -1 alone: open `path` from the root
    std::string path;
    int depth = 0;
    std::vector<std::string> names;  // folders in `fd` to walk one after another
    Task* task = nullptr;
    bool deepPiece = false;  // counted in deepPieces while it waits or runs
};

// Tells the waiter under the lock, so the task may go away as soon as the lock is released.
void runTask(Task& task)
{
    (*task.run)();
    std::lock_guard lock(task.group->mutex);
    task.done = true;
    task.group->doneChanged.notify_all();
}

// The thread that finishes the last tree tells the caller, which waits for that and not for the count
// alone, so the call outlives every thread still touching it.
void finishTree(Call& call)
{
    if (call.remaining.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    std::lock_guard lock(call.mutex);
    call.finished = true;
    call.finishedChanged.notify_all();
}

void finishItem(TreeState& tree)
{
    if (tree.outstanding.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    tree.tree->error = tree.error.load();
    tree.tree->stopped = tree.stop.load();
    tree.tree->unreadable = tree.unreadable;  // every other thread is done with the tree: no lock needed
    finishTree(*tree.call);
}

class Pool {
public:
    static Pool& shared()
    {
        // Never deleted: a walk still running when the process ends must not hold it. Its threads are
        // the workers' and end with them.
        static Pool* pool = new Pool;
        return *pool;
    }

    int limit()
    {
        std::lock_guard lock(mutex_);
        return limit_;
    }

    // The walk has waited for the disk: from now on as many threads as reads in flight pay for.
    void noteWaitingForDisk()
    {
        if (waitedForDisk_.exchange(true, std::memory_order_relaxed))
            return;
        std::lock_guard lock(mutex_);
        limit_ = maxLimit_;
        publish();
    }
    bool waitedForDisk() const { return waitedForDisk_.load(std::memory_order_relaxed); }

    // Whether a walking thread is free or waits for work, read without the lock.
    bool wantsWork() const { return spare_.load(std::memory_order_relaxed) > 0 || hasWaiter(); }

    // Whether a walking thread waits for work, which costs nothing to hand it, read without the lock.
    bool hasWaiter() const
    {
        return waitingShown_.load(std::memory_order_relaxed) > queued_.load(std::memory_order_relaxed);
    }

    // Queues work only when a walking thread is free to take it; otherwise the caller keeps it.
    bool offer(Item& item)
    {
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            if (!waiterFree()) {
                if (active_ >= limit_)
                    return false;
                ++active_;
                start = true;
            }
            item.tree->outstanding.fetch_add(1, std::memory_order_relaxed);
            queue_.push_back(std::move(item));
            publish();
        }
        if (start)
            startHelper();
        return true;
    }

    // Queues a folder whatever the load; a walking thread or the caller takes it.
    void push(TreeState& tree, int fd, std::string path, int depth) { push({&tree, fd, std::move(path), depth, {}}); }

    // The same for a piece of a tree.
    void push(Item item)
    {
        bool start = false;
        {
            std::lock_guard lock(mutex_);
            start = !waiterFree() && active_ < limit_;
            item.tree->outstanding.fetch_add(1, std::memory_order_relaxed);
            queue_.push_back(std::move(item));
            if (start)
                ++active_;
            publish();
        }
        if (start)
            startHelper();
    }

    // Queues a root without waking anyone; returns whether the queue was empty before.
    bool enqueue(TreeState& tree, int fd, std::string path)
    {
        std::lock_guard lock(mutex_);
        tree.outstanding.fetch_add(1, std::memory_order_relaxed);
        const bool wasEmpty = queue_.empty();
        queue_.push_back({&tree, fd, std::move(path), 0, {}});
        publish();
        return wasEmpty;
    }

    // Queues tasks without waking anyone.
    void enqueueTasks(std::span<Task> tasks)
    {
        std::lock_guard lock(mutex_);
        for (Task& task : tasks)
            queue_.push_back({nullptr, -1, {}, 0, {}, &task});
        publish();
    }

    // Takes the task out of the queue when no thread has taken it yet.
    bool takeTask(const Task* task)
    {
        std::lock_guard lock(mutex_);
        const auto found =
            std::find_if(queue_.begin(), queue_.end(), [&](const Item& item) { return item.task == task; });
        if (found == queue_.end())
            return false;
        queue_.erase(found);
        publish();
        return true;
    }

    // Starts a helper when work is waiting that no waiting helper takes and a walking thread is free;
    // false when nothing is waiting.
    bool wakeForQueued()
    {
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty())
                return false;
            if (std::size_t(waiting_) >= queue_.size() || active_ >= limit_)
                return true;
            ++active_;
            publish();
        }
        startHelper();
        return true;
    }

    // Starts a helper for each queued item of the call but one, which its caller walks, as far as no
    // waiting helper takes them and walking threads are free.
    void wakeForCall(const Call* call)
    {
        int start = 0;
        {
            std::lock_guard lock(mutex_);
            const auto queued = std::count_if(queue_.begin(), queue_.end(),
                                              [&](const Item& item) { return item.tree && item.tree->call == call; });
            start = int(std::min<std::ptrdiff_t>(queued - 1 - waiting_, limit_ - active_));
            if (start <= 0)
                return;
            active_ += start;
            publish();
        }
        for (int i = 0; i < start; ++i)
            startHelper();
    }

    // The first queued folder of this call's trees: a caller that took another call's work would wait
    // for that walk too, and walk it at its own priority.
    bool popFor(const Call* call, Item& out)
    {
        std::lock_guard lock(mutex_);
        const auto found = std::find_if(queue_.begin(), queue_.end(),
                                        [&](const Item& item) { return item.tree && item.tree->call == call; });
        if (found == queue_.end())
            return false;
        out = std::move(*found);
        queue_.erase(found);
        publish();
        return true;
    }

private:
    // Each helper takes the priority of the walk it serves, so the pool itself runs at the normal one.
    Pool()
        : maxLimit_(WalkThreadLimits::reading()), limit_(WalkThreadLimits::computing()), spare_(limit_),
          threads_(Workers::pool("walking", maxLimit_))
    {
    }

    // Under the lock: a helper that waits for work will take one more item.
    bool waiterFree() const { return std::size_t(waiting_) > queue_.size(); }

    // Under the lock, for the readers without it.
    void publish()
    {
        // Only new work wakes a waiting helper: one woken for work another took would only sleep again.
        const bool grew = int(queue_.size()) > queued_.load(std::memory_order_relaxed);
        spare_.store(limit_ - active_, std::memory_order_relaxed);
        queued_.store(int(queue_.size()), std::memory_order_relaxed);
        waitingShown_.store(waiting_, std::memory_order_relaxed);
        if (waiting_ > 0 && grew)
            workQueued_.notify_all();
    }

    bool take(Item& out)
    {
        if (queue_.empty())
            return false;
        out = std::move(queue_.front());
        queue_.pop_front();
        publish();
        return true;
    }

    bool next(Item& out);
    void startHelper();
    void helper();

    const int maxLimit_;
    int limit_;  // under the lock: the computing limit until a walk waited for the disk
    std::atomic<bool> waitedForDisk_{false};
    std::mutex mutex_;
    std::deque<Item> queue_;
    std::condition_variable workQueued_;  // signalled under the lock while helpers wait
    int active_ = 0;                      // helpers started and not yet gone
    int waiting_ = 0;                     // of them, those waiting a moment for more work
    std::atomic<int> spare_;
    std::atomic<int> queued_{0};
    std::atomic<int> waitingShown_{0};
    WorkPool& threads_;  // as many threads as a walk that reads from the disk pays for
};

// Per-thread buffers, reused from folder to folder.
class Worker {
public:
    Worker() : buffer_(listingBuffer) { frames_.reserve(maxOpenDepth + 1); }

    void run(Item& item)
    {
        TreeState& tree = *item.tree;
        if (tree.stop.load(std::memory_order_relaxed)) {
            if (item.fd >= 0)
                ::close(item.fd);
        } else if (!item.names.empty()) {
            path_ = std::move(item.path);
            Frame& frame = reset(0, item.fd, path_.size(), item.depth);
            for (const std::string& name : item.names) {
                frame.listed.push_back({std::uint32_t(frame.names.size()), std::uint32_t(name.size()), DT_DIR});
                frame.names.append(name).append(1, '\0');
            }
            for (const Name& listed : frame.listed)
                frame.folders.emplace_back(frame.names.data() + listed.offset, listed.length);
            frame.end = frame.folders.size();
            walkChildren(tree, 0);
            ::close(frame.fd);
        } else {
            int fd = item.fd;
            if (fd < 0) {
                fd = FolderFd::openBelow(tree.tree->root, item.path);
                if (fd < 0)
                    noteError(tree, item.path);
            }
            if (fd >= 0) {
                path_ = std::move(item.path);
                walkFolder(tree, fd, path_.size(), item.depth, 0);
            }
        }
        if (item.deepPiece)
            deepPieces.fetch_sub(1, std::memory_order_relaxed);
        finishItem(tree);
        // Small trees waiting in the queue are worth a helper once this thread has walked a fair amount.
        if (dueToHandOff() && Pool::shared().wantsWork() && Pool::shared().wakeForQueued())
            handedOff();
    }

private:
    struct Name {
        std::uint32_t offset;
        std::uint32_t length;
        unsigned char type;
    };
    // A folder on this thread's way down, open until its subfolders are done.
    struct Frame {
        int fd = -1;
        std::size_t pathLength = 0;  // its path is that much of `path_`
        int depth = 0;
        struct stat st {};  // of the folder itself
        std::string names;  // NUL-terminated, one after another
        std::vector<Name> listed;
        std::vector<File> files;
        std::vector<std::string_view> folders;
        std::size_t next = 0;  // the subfolders from `next` to `end` are still to be walked here
        std::size_t end = 0;
    };

    std::vector<char> buffer_;
    std::vector<Frame> frames_;
    // The path of the folder being walked; each frame's is the start of it. One buffer, grown by a name on
    // the way down and cut back on the way up, so a deep chain does not copy its whole path at every level.
    std::string path_;

    std::string_view pathOf(const Frame& frame) const { return {path_.data(), frame.pathLength}; }
    const long blocksRead_ = WalkThreadLimits::blocksReadByThisThread();  // before this thread walked anything here
    // Since this thread began or last gave work away or woke a helper.
    std::size_t sinceHandOff_ = 0;  // entries listed
    std::chrono::steady_clock::time_point lastHandOff_ = std::chrono::steady_clock::now();

    bool dueToHandOff() const
    {
        return sinceHandOff_ >= handOffEntries || std::chrono::steady_clock::now() - lastHandOff_ >= handOffTime;
    }
    void handedOff()
    {
        sinceHandOff_ = 0;
        lastHandOff_ = std::chrono::steady_clock::now();
    }

    Frame& reset(int level, int fd, std::size_t pathLength, int depth)
    {
        if (std::size_t(level) >= frames_.size())
            frames_.resize(std::size_t(level) + 1);  // reserved: deeper frames never move the others
        Frame& frame = frames_[std::size_t(level)];
        frame.fd = fd;
        frame.pathLength = pathLength;
        frame.depth = depth;
        frame.names.clear();
        frame.listed.clear();
        frame.files.clear();
        frame.folders.clear();
        frame.next = frame.end = 0;
        return frame;
    }

    // The names of the open folder; false when the listing broke off (what was read is kept).
    bool readNames(int fd, Frame& frame)
    {
        for (;;) {
            const ssize_t n = ::getdents64(fd, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            if (n == 0)
                return true;
            for (ssize_t at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.data() + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                    continue;
                const std::size_t length = std::strlen(name);
                frame.listed.push_back({std::uint32_t(frame.names.size()), std::uint32_t(length), entry->d_type});
                frame.names.append(name, length + 1);
            }
        }
    }

    static bool onRootMount(const TreeState& tree, int fd, bool byMount)
    {
        struct statx sx {};
        if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &sx) != 0)
            return false;
        if (makedev(sx.stx_dev_major, sx.stx_dev_minor) != tree.rootDevice)
            return false;
        if (!byMount || !tree.rootMount || !(sx.stx_mask & STATX_MNT_ID))
            return true;
        return sx.stx_mnt_id == *tree.rootMount;
    }

    void walkFolder(TreeState& tree, int fd, std::size_t pathLength, int depth, int level)
    {
        Frame& frame = reset(level, fd, pathLength, depth);
        const Options& options = tree.tree->options;
        const auto started = std::chrono::steady_clock::now();
        if (::fstat(fd, &frame.st) != 0)
            frame.st = {};
        if (!readNames(fd, frame))
            noteError(tree, pathOf(frame));
        sinceHandOff_ += frame.listed.size();
        for (const Name& listed : frame.listed) {
            const char* raw = frame.names.data() + listed.offset;
            if (options.skipHidden && raw[0] == '.')
                continue;
            const std::string_view name(raw, listed.length);
            if (listed.type == DT_DIR) {
                frame.folders.push_back(name);
                continue;
            }
            File file{name, {}};
            if (::fstatat(fd, raw, &file.st, AT_SYMLINK_NOFOLLOW) != 0) {
                noteError(tree, pathOf(frame));
                continue;
            }
            if (S_ISDIR(file.st.st_mode))
                frame.folders.push_back(name);
            else
                frame.files.push_back(file);
        }
        if (!Pool::shared().waitedForDisk() &&
            WalkThreadLimits::waitedForDisk(std::chrono::steady_clock::now() - started, blocksRead_))
            Pool::shared().noteWaitingForDisk();
        if (!tree.tree->visitor->visit(Folder{fd, pathOf(frame), depth, &frame.st, frame.files, frame.folders})) {
            tree.stop = true;
            ::close(fd);
            return;
        }
        frame.end = frame.folders.size();
        walkChildren(tree, level);
        ::close(fd);
    }

    void walkChildren(TreeState& tree, int level)
    {
        Frame& frame = frames_[std::size_t(level)];
        const Options& options = tree.tree->options;
        Pool& pool = Pool::shared();
        if (level + 1 >= maxOpenDepth && frame.next < frame.end && handOffDeep(tree, level))
            return;
        while (frame.next < frame.end && !tree.stop.load(std::memory_order_relaxed)) {
            // A waiting thread takes work at once; a sleeping one is worth waking only for a fair amount.
            if (pool.hasWaiter() || (pool.wantsWork() && dueToHandOff())) {
                if (pool.wakeForQueued())
                    handedOff();
                else
                    donate(tree, level);
            }
            const std::string_view name = frame.folders[frame.next++];
            if (options.skipPackageContents && isPackageFolderName(name))
                continue;
            if (!tree.tree->visitor->enter(name))
                continue;
            // What is below this folder's own path was a sibling's, walked already.
            path_.resize(frame.pathLength);
            path_.append(1, '/').append(name);
            if (level + 1 >= maxOpenDepth) {
                pool.push(tree, -1, path_, frame.depth + 1);
                continue;
            }
            const int child = ::openat(frame.fd, name.data(), folderFlags);
            if (child < 0) {
                if (errno == EMFILE || errno == ENFILE)
                    pool.push(tree, -1, path_, frame.depth + 1);
                else
                    noteError(tree, path_);  // unreadable, or no longer a folder
                continue;
            }
            if ((options.sameMount || options.sameDevice) && !onRootMount(tree, child, options.sameMount)) {
                ::close(child);
                continue;
            }
            walkFolder(tree, child, path_.size(), frame.depth + 1, level + 1);
        }
    }

    // The subfolders of the deepest folder this thread holds go on as one piece holding that folder open;
    // false when too many such pieces wait already (or no descriptor is left for it).
    bool handOffDeep(TreeState& tree, int level)
    {
        Frame& frame = frames_[std::size_t(level)];
        const bool room = deepPieces.fetch_add(1, std::memory_order_relaxed) < maxDeepPieces;
        const int fd = room ? ::fcntl(frame.fd, F_DUPFD_CLOEXEC, 0) : -1;
        if (fd < 0) {
            deepPieces.fetch_sub(1, std::memory_order_relaxed);
            return false;
        }
        Item item{&tree, fd, std::string(pathOf(frame)), frame.depth, {}};
        item.deepPiece = true;
        item.names.reserve(frame.end - frame.next);
        for (std::size_t k = frame.next; k < frame.end; ++k)
            item.names.emplace_back(frame.folders[k]);
        frame.next = frame.end;
        Pool::shared().push(std::move(item));
        return true;
    }

    // Hands a free walking thread half of what this one has still to walk, from the shallowest folder
    // with subfolders left: the larger part of the remaining work, in one piece.
    void donate(TreeState& tree, int level)
    {
        for (int j = 0; j <= level; ++j) {
            Frame& frame = frames_[std::size_t(j)];
            const std::size_t pending = frame.end - frame.next;
            // The current folder keeps the subfolder about to be walked.
            const std::size_t give = j < level ? (pending + 1) / 2 : pending / 2;
            if (give == 0)
                continue;
            const int fd = ::fcntl(frame.fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0)
                return;
            Item item{&tree, fd, std::string(pathOf(frame)), frame.depth, {}};
            item.names.reserve(give);
            for (std::size_t k = frame.end - give; k < frame.end; ++k)
                item.names.emplace_back(frame.folders[k]);
            if (Pool::shared().offer(item)) {
                frame.end -= give;
                handedOff();
            } else
                ::close(fd);
            return;
        }
    }
};

void Pool::startHelper()
{
    threads_.run([this] { helper(); });
}

// The next item for a helper; false when it is to go. A scan's next piece of work often follows within a
// fraction of a millisecond (its next tree), so a helper that runs out waits that long for it first:
// handing work to a waiting thread costs one wake, where a helper that went must be started again.
bool Pool::next(Item& out)
{
    std::unique_lock lock(mutex_);
    if (take(out))
        return true;
    if (waiting_ >= maxWaiting) {
        --active_;
        publish();
        return false;
    }
    ++waiting_;
    publish();
    workQueued_.wait_for(lock, waitForWork, [&] { return !queue_.empty(); });
    --waiting_;
    // Whoever queued work while this one was counted as waiting started no helper for it.
    if (take(out))
        return true;
    --active_;
    publish();
    return false;
}

void Pool::helper()
{
    Worker worker;
    Item item;
    while (next(item)) {
        ThreadPriority::adoptNice(item.task ? item.task->nice : item.tree->call->nice);
        if (item.task)
            runTask(*item.task);
        else
            worker.run(item);
    }
}

}  // namespace

int threadCount()
{
    return Pool::shared().limit();
}

struct Batch::State {
    Call call;
    std::deque<TreeState> states;  // stay in place while threads refer to them
    bool busyCaller = false;
    bool finished = false;
};

Batch::Batch(bool callerBusy) : state_(std::make_unique<State>())
{
    state_->call.nice = ThreadPriority::currentNice();
    state_->call.remaining = 1;  // held until finish(), so that no tree finishing early ends the call
    state_->busyCaller = callerBusy;
}

Batch::~Batch()
{
    finish();
}

void Batch::add(Tree& tree)
{
    Call& call = state_->call;
    TreeState& state = state_->states.emplace_back();
    state.tree = &tree;
    state.call = &call;
    call.remaining.fetch_add(1, std::memory_order_relaxed);
    tree.error = false;
    tree.stopped = false;
    tree.unreadable.clear();
    std::string root = tree.root;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    tree.root = root;
    const int fd = root.empty() || root.find('\0') != std::string::npos ? -1 : ::open(root.c_str(), folderFlags);
    struct statx sx {};
    if (fd < 0 || ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &sx) != 0) {
        if (fd >= 0)
            ::close(fd);
        tree.error = true;
        tree.unreadable = root;
        finishTree(call);
        return;
    }
    state.rootDevice = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    if (sx.stx_mask & STATX_MNT_ID)
        state.rootMount = sx.stx_mnt_id;
    Pool& pool = Pool::shared();
    // Roots for a caller that walks next go to free walking threads at once. One busy elsewhere adds
    // them one by one, small ones mostly: a helper is woken when they start to wait, and it wakes more
    // once they turn out to be a lot.
    if (!state_->busyCaller)
        pool.push(state, fd, std::move(root), 0);
    else if (pool.enqueue(state, fd, std::move(root)))
        pool.wakeForQueued();
}

void Batch::finish()
{
    if (std::exchange(state_->finished, true))
        return;
    // The caller walks its own trees too until nothing of them is left to take, then waits for the
    // folders still being walked.
    Call& call = state_->call;
    Pool& pool = Pool::shared();
    // A busy caller's trees waited for it; it has done its other work now, so they are shared out.
    if (state_->busyCaller)
        pool.wakeForCall(&call);
    Worker worker;
    Item item;
    while (pool.popFor(&call, item))
        worker.run(item);
    finishTree(call);
    std::unique_lock lock(call.mutex);
    call.finishedChanged.wait(lock, [&] { return call.finished; });
}

struct Ahead::State {
    TaskGroup group;
    std::vector<Task> tasks;
};

Ahead::Ahead(std::span<const std::function<void()>> tasks, int helpers) : state_(std::make_unique<State>())
{
    state_->tasks = std::vector<Task>(tasks.size());
    const int nice = ThreadPriority::currentNice();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        state_->tasks[i].run = &tasks[i];
        state_->tasks[i].nice = nice;
        state_->tasks[i].group = &state_->group;
    }
    if (tasks.empty())
        return;
    Pool& pool = Pool::shared();
    pool.enqueueTasks(state_->tasks);
    // No more helpers than tasks: a thread woken for nothing costs more than a listing.
    const int wanted = int(std::min(std::size_t(std::max(helpers, 0)), tasks.size()));
    for (int woken = 0; woken < wanted && pool.wantsWork(); ++woken)
        pool.wakeForQueued();
}

Ahead::~Ahead()
{
    for (std::size_t i = 0; i < state_->tasks.size(); ++i)
        wait(i);
}

void Ahead::wait(std::size_t index)
{
    Task& task = state_->tasks[index];
    if (Pool::shared().takeTask(&task)) {
        runTask(task);
        return;
    }
    std::unique_lock lock(state_->group.mutex);
    state_->group.doneChanged.wait(lock, [&] { return task.done; });
}

void walk(std::span<Tree> trees)
{
    if (trees.empty())
        return;
    Batch batch;
    for (Tree& tree : trees)
        batch.add(tree);
    batch.finish();
}

}  // namespace tarnwick::DirWalkerPool
