#include "relocation/RelocationFileOps.h"

#include "platform/fs/NoReplaceMove.h"
#include "platform/fs/FileIdentity.h"
#include "platform/system/ThreadPriority.h"
#include "platform/fs/TreeWalk.h"
#include "platform/fs/UniqueFd.h"
#include "platform/system/Workers.h"

#include <QFile>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnwick {
namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper trees than this are not walked: each level holds a descriptor.
constexpr int maxRemovalDepth = 512;

int errnoOr(int fallback)
{
    return errno != 0 ? errno : fallback;
}

constexpr size_t kCopyPiece = 1 << 20;

// One buffer per thread for the copies by reads and writes, made once rather than for every file.
char* copyBuffer()
{
    thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kCopyPiece);
    return buffer.get();
}

// What copy_file_range says when the kernel cannot copy between these two files at all (another file
// system, or none that does it), as opposed to an error of the data.
bool cannotCopyInKernel(int error)
{
    return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP || error == EBADF;
}

// Copies [offset, offset + length) at the same offsets; in the kernel while it can, else by reads and
// writes.
int copyRange(int from, int to, off_t offset, off_t length, RelocationCopyState& state)
{
    off_t in = offset, out = offset;
    off_t left = length;
    while (left > 0 && state.inKernel.load(std::memory_order_relaxed)) {
        const ssize_t n = ::copy_file_range(from, &in, to, &out, size_t(left), 0);
        if (n > 0) {
            left -= n;
            continue;
        }
        if (n == 0)
            return 0;  // the file shrank; the verification will tell
        if (errno == EINTR)
            continue;
        if (!cannotCopyInKernel(errno))
            return errnoOr(EIO);
        state.inKernel.store(false, std::memory_order_relaxed);
    }
    char* buffer = copyBuffer();
    while (left > 0) {
        const ssize_t n = ::pread(from, buffer, size_t(std::min<off_t>(left, off_t(kCopyPiece))), in);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errnoOr(EIO);
        }
        if (n == 0)
            return 0;
        ssize_t written = 0;
        while (written < n) {
            const ssize_t w = ::pwrite(to, buffer + written, size_t(n - written), out);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return errnoOr(EIO);
            }
            written += w;
            out += w;
        }
        in += n;
        left -= n;
    }
    return 0;
}

// Copies the data regions only, so holes stay holes and a sparse file takes no more room than it did. A
// file with a block for every byte has no hole to look for.
int copyData(int from, int to, const struct stat& st, RelocationCopyState& state)
{
    const off_t size = st.st_size;
    if (size == 0)
        return 0;
    if (off_t(st.st_blocks) * 512 >= size)
        return copyRange(from, to, 0, size, state);
    off_t position = 0;
    while (position < size) {
        off_t data = ::lseek(from, position, SEEK_DATA);
        off_t end = size;
        if (data < 0) {
            if (errno == ENXIO)
                break;        // only a hole is left
            data = position;  // no hole support here: one region
        } else {
            const off_t hole = ::lseek(from, data, SEEK_HOLE);
            if (hole >= 0 && hole < size)
                end = hole;
        }
        if (data >= size)
            break;
        if (const int error = copyRange(from, to, data, end - data, state))
            return error;
        position = end;
    }
    return ::ftruncate(to, size) == 0 ? 0 : errnoOr(EIO);
}

// User attributes only: the others belong to the system or need privileges; a target that does not keep
// them is not an error.
void copyUserAttributes(int from, int to)
{
    const ssize_t length = ::flistxattr(from, nullptr, 0);
    if (length <= 0)
        return;
    std::vector<char> names(size_t(length) + 1, '\0');
    const ssize_t got = ::flistxattr(from, names.data(), names.size() - 1);
    if (got <= 0)
        return;
    std::vector<char> value;
    for (ssize_t i = 0; i < got;) {
        const char* name = names.data() + i;
        const size_t nameLength = std::strlen(name);
        i += ssize_t(nameLength) + 1;
        if (std::strncmp(name, "user.", 5) != 0)
            continue;
        const ssize_t size = ::fgetxattr(from, name, nullptr, 0);
        if (size < 0)
            continue;
        value.resize(size_t(size) + 1);
        const ssize_t read = ::fgetxattr(from, name, value.data(), size_t(size));
        if (read < 0)
            continue;
        ::fsetxattr(to, name, value.data(), size_t(read), 0);
    }
}

void splitPath(const QByteArray& path, QByteArray* parent, QByteArray* name)
{
    QByteArray trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith('/'))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf('/');
    if (slash < 0) {
        *parent = ".";
        *name = trimmed;
    } else {
        *parent = slash == 0 ? QByteArray("/") : trimmed.left(slash);
        *name = trimmed.mid(slash + 1);
    }
}

// The removal of one folder tree below an open folder, on several threads: each folder is a task that
// removes its files at once and gives a task for each folder in it; a folder goes once it and every folder
// below it are empty. Never leaves the mount of the folder holding the tree.
class TreeRemoval {
public:
    TreeRemoval(int parentFd, const struct stat& top, std::expected<std::uint64_t, int> parentMount,
                std::function<void(const char*)> step)
        : parentFd_(parentFd), top_(top), parentMount_(parentMount), step_(std::move(step))
    {
    }

    // Whether the entry `child` of `at`, found as `st`, lies on the tree's mount.
    bool sameMount(int at, const QByteArray& child, const struct stat& st) const
    {
        if (st.st_dev != top_.st_dev)
            return false;
        if (!parentMount_)
            return true;  // no mount ids here: the device alone tells
        const auto mount = mountIdAt(at, child.constData());
        return mount && *mount == *parentMount_;
    }

    // The first error met; the removal goes on past each.
    int run(const QByteArray& name)
    {
        workers_.post([this, name] { empty(nullptr, name, top_); });
        workers_.waitIdle();
        return firstError_;
    }

private:
    // A folder being emptied, held open until it and every folder below it are gone.
    struct Folder {
        DIR* dir = nullptr;
        Folder* parent = nullptr;  // none for the top, which goes from the folder holding the tree
        QByteArray name;
        size_t depth = 0;
        std::atomic<int> left{1};  // its own listing, then one for each folder below it not gone yet
    };

    void note(int error)
    {
        const std::lock_guard lock(mutex_);
        if (firstError_ == 0)
            firstError_ = error;
    }

    DIR* openFolder(int at, const QByteArray& child, const struct stat& expected)
    {
        UniqueFd fd(::openat(at, child.constData(), folderFlags));
        struct stat st {};
        if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0) {
            note(errnoOr(EIO));
            return nullptr;
        }
        if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) {
            note(ESTALE);
            return nullptr;
        }
        // Mounted over since it was looked at: not entered.
        if (parentMount_) {
            const auto mount = mountIdOf(fd.get());
            if (!mount || *mount != *parentMount_) {
                note(EXDEV);
                return nullptr;
            }
        }
        // Our own read-only folder could not be emptied otherwise; it is about to go anyway.
        if ((st.st_mode & S_IRWXU) != S_IRWXU && st.st_uid == ::geteuid())
            ::fchmod(fd.get(), (st.st_mode | S_IRWXU) & 07777);
        DIR* dir = ::fdopendir(fd.get());
        if (!dir)
            note(errnoOr(EIO));
        else
            fd.release();
        return dir;
    }

    // One share of a folder is done (its listing, or a folder below it); when it has none left it goes, and
    // that may be the last share of the folder above.
    void release(Folder* folder)
    {
        while (folder && folder->left.fetch_sub(1) == 1) {
            ::closedir(folder->dir);
            folder->dir = nullptr;
            const int at = folder->parent ? ::dirfd(folder->parent->dir) : parentFd_;
            step_("rmdir");
            if (::unlinkat(at, folder->name.constData(), AT_REMOVEDIR) != 0)
                note(errnoOr(EIO));
            folder = folder->parent;
        }
    }

    // Removes what the folder holds: files at once, folders as tasks of their own.
    void empty(Folder* above, QByteArray child, struct stat st)
    {
        DIR* dir = openFolder(above ? ::dirfd(above->dir) : parentFd_, child, st);
        if (!dir) {
            release(above);
            return;
        }
        Folder* folder = nullptr;
        {
            const std::lock_guard lock(mutex_);
            folder = &folders_.emplace_back();
        }
        folder->dir = dir;
        folder->parent = above;
        folder->name = std::move(child);
        folder->depth = above ? above->depth + 1 : 0;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0)
                    note(errno);
                break;
            }
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                removeEntry(folder, name, entry->d_type);
        }
        release(folder);
    }

    // One entry of a folder's listing: a file goes now, a folder gets a task.
    void removeEntry(Folder* folder, const QByteArray& name, unsigned char type)
    {
        const int at = ::dirfd(folder->dir);
        // What the listing says is no folder goes without a look of its own; a folder put in its place
        // meanwhile refuses (EISDIR) and is looked at below.
        if (type != DT_DIR && type != DT_UNKNOWN) {
            step_("unlink");
            if (::unlinkat(at, name.constData(), 0) == 0)
                return;
            if (errno != EISDIR) {
                note(errnoOr(EIO));
                return;
            }
        }
        struct stat below {};
        if (::fstatat(at, name.constData(), &below, AT_SYMLINK_NOFOLLOW) != 0) {
            note(errnoOr(EIO));
            return;
        }
        if (!S_ISDIR(below.st_mode)) {
            // A file mounted over another is refused by the kernel (EBUSY); nothing of the other is lost.
            step_("unlink");
            if (::unlinkat(at, name.constData(), 0) != 0)
                note(errnoOr(EIO));
            return;
        }
        if (!sameMount(at, name, below)) {  // another mount inside: not ours to empty
            note(EXDEV);
            return;
        }
        if (folder->depth + 1 >= size_t(maxRemovalDepth)) {
            note(ELOOP);
            return;
        }
        folder->left.fetch_add(1);
        workers_.post([this, folder, name, below] { empty(folder, name, below); });
    }

    const int parentFd_;
    const struct stat top_;
    const std::expected<std::uint64_t, int> parentMount_;
    const std::function<void(const char*)> step_;
    std::mutex mutex_;
    std::deque<Folder> folders_;  // the addresses stay while it grows
    int firstError_ = 0;
    // An unlink mostly waits for the file system to free the blocks (and, mounted with discard, for the
    // disk to be told): more of them in flight than there are cores. Last member: its threads end first.
    RelocationWorkers workers_{true, 0, 4 * RelocationWorkers::defaultThreads()};
};

}  // namespace

int PosixRelocationFileOps::createFolders(const QString& path)
{
    const QByteArray full = QFile::encodeName(path);
    if (full.isEmpty())
        return ENOENT;
    for (qsizetype i = 1; i <= full.size(); ++i) {
        if (i != full.size() && full.at(i) != '/')
            continue;
        const QByteArray prefix = full.left(i);
        if (prefix.endsWith('/'))
            continue;
        struct stat st {};
        if (::stat(prefix.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        step("mkdir");
        if (::mkdir(prefix.constData(), 0777) == 0)
            continue;
        const int error = errno;
        if (error == EEXIST && ::stat(prefix.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        return error == EEXIST ? ENOTDIR : error;
    }
    return 0;
}

int PosixRelocationFileOps::createFolderAt(int parentFd, const QByteArray& name, mode_t mode)
{
    step("mkdir");
    return ::mkdirat(parentFd, name.constData(), mode) == 0 ? 0 : errnoOr(EIO);
}

int PosixRelocationFileOps::copyFileAt(int sourceDirFd, const QByteArray& name, int destinationDirFd,
                                       std::uint64_t mountId, RelocationCopyState& state, std::int64_t* copied)
{
    UniqueFd from(::openat(sourceDirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!from.isOpen())
        return errnoOr(EIO);
    struct stat opened {};
    std::uint64_t mount = 0;
    if (const int error = lstatWithMount(from.get(), "", opened, mount))
        return error;
    // Something else was put in the entry's place after it was listed.
    if (!S_ISREG(opened.st_mode))
        return ESTALE;
    // A file bound over this one shows another mount's data.
    if (mountId != 0 && mount != mountId)
        return EXDEV;
    if (copied)
        *copied = opened.st_size;
    step("create");
    UniqueFd to(
        ::openat(destinationDirFd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!to.isOpen())
        return errnoOr(EIO);
    int error = copyData(from.get(), to.get(), opened, state);
    // Written out to the disk while the other files are copied, so the sync that follows has little left.
    if (error == 0)
        ::sync_file_range(to.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (error == 0) {
        copyUserAttributes(from.get(), to.get());
        if (::fchmod(to.get(), opened.st_mode & 07777) != 0)
            error = errnoOr(EIO);
    }
    if (error == 0) {
        const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
        if (::futimens(to.get(), times) != 0)
            error = errnoOr(EIO);
    }
    if (error == 0 && ::close(to.release()) != 0)
        error = errnoOr(EIO);
    if (error != 0) {
        to.reset();
        ::unlinkat(destinationDirFd, name.constData(), 0);
    }
    return error;
}

int PosixRelocationFileOps::makeLinkAt(const QByteArray& text, int dirFd, const QByteArray& name)
{
    step("symlink");
    return ::symlinkat(text.constData(), dirFd, name.constData()) == 0 ? 0 : errnoOr(EIO);
}

int PosixRelocationFileOps::makeLink(const QByteArray& text, const QString& path)
{
    step("symlink");
    return ::symlink(text.constData(), QFile::encodeName(path).constData()) == 0 ? 0 : errnoOr(EIO);
}

int PosixRelocationFileOps::hardLinkAt(int fromDirFd, const QByteArray& from, int toDirFd, const QByteArray& to)
{
    step("link");
    return ::linkat(fromDirFd, from.constData(), toDirFd, to.constData(), 0) == 0 ? 0 : errnoOr(EIO);
}

int PosixRelocationFileOps::rename(const QString& from, const QString& to)
{
    step("rename");
    return moveWithoutReplacing(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD,
                                QFile::encodeName(to).constData());
}

int PosixRelocationFileOps::removeTree(const QString& path)
{
    QByteArray parentPath, name;
    splitPath(QFile::encodeName(path), &parentPath, &name);
    if (name.isEmpty() || name == "." || name == "..")
        return EINVAL;
    UniqueFd parent(::open(parentPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.isOpen())
        return errnoOr(EIO);
    struct stat top {};
    if (::fstatat(parent.get(), name.constData(), &top, AT_SYMLINK_NOFOLLOW) != 0)
        return errnoOr(EIO);
    if (!S_ISDIR(top.st_mode)) {
        step("unlink");
        return ::unlinkat(parent.get(), name.constData(), 0) == 0 ? 0 : errnoOr(EIO);
    }
    // The mount the walk stays on: that of the folder holding the tree. A tree that is itself a mount
    // point is not ours to empty.
    TreeRemoval removal(parent.get(), top, mountIdOf(parent.get()), [this](const char* call) { step(call); });
    if (!removal.sameMount(parent.get(), name, top))
        return EXDEV;
    return removal.run(name);
}

int PosixRelocationFileOps::removeEmptyFolder(const QString& path)
{
    step("rmdir");
    return ::rmdir(QFile::encodeName(path).constData()) == 0 ? 0 : errnoOr(EIO);
}

int PosixRelocationFileOps::syncFileSystem(const QString& path)
{
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.isOpen())
        return errnoOr(EIO);
    step("syncfs");
    return ::syncfs(fd.get()) == 0 ? 0 : errnoOr(EIO);
}

int PosixRelocationFileOps::syncFolder(const QString& path)
{
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.isOpen())
        return errnoOr(EIO);
    step("fsync");
    return tarnwick::syncFolder(fd.get());
}

std::shared_ptr<RelocationFileOps> PosixRelocationFileOps::shared()
{
    static const std::shared_ptr<RelocationFileOps> ops = std::make_shared<PosixRelocationFileOps>();
    return ops;
}

namespace {

// The most threads the groups of one call ask for (a removal's); groups of calls at the same time share them.
int relocationPoolThreads()
{
    return 4 * RelocationWorkers::defaultThreads();
}

}  // namespace

struct RelocationWorkers::State {
    std::mutex mutex;
    std::condition_variable work, space, idle, ended;
    std::deque<std::function<void()>> tasks;
    size_t unfinished = 0;  // waiting or running
    int running = 0;        // loops that took a thread and have not ended
    bool stopping = false;
    bool newestFirst = false;
    size_t backlog = 0;
    int nice = 0;

    // Takes tasks until the group goes. A loop the pool starts only after that finds nothing to do; it
    // holds the state, not the group.
    static void loop(const std::shared_ptr<State>& state)
    {
        std::unique_lock lock(state->mutex);
        if (state->stopping)
            return;
        ++state->running;
        lock.unlock();
        ThreadPriority::adoptNice(state->nice);
        lock.lock();
        for (;;) {
            state->work.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty())
                break;
            std::function<void()> task;
            if (state->newestFirst) {
                task = std::move(state->tasks.back());
                state->tasks.pop_back();
            } else {
                task = std::move(state->tasks.front());
                state->tasks.pop_front();
            }
            lock.unlock();
            state->space.notify_one();
            task();
            task = nullptr;  // what it holds goes before the work counts as done
            lock.lock();
            if (--state->unfinished == 0)
                state->idle.notify_all();
        }
        if (--state->running == 0)
            state->ended.notify_all();
    }
};

RelocationWorkers::RelocationWorkers(bool newestFirst, size_t backlog, int threads) : state_(std::make_shared<State>())
{
    state_->newestFirst = newestFirst;
    state_->backlog = backlog;
    state_->nice = ThreadPriority::currentNice();
    WorkPool& pool = Workers::pool("relocation", relocationPoolThreads());
    for (int i = 0; i < std::max(threads, 1); ++i)
        pool.run([state = state_] { State::loop(state); });
}

RelocationWorkers::~RelocationWorkers()
{
    waitIdle();
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->work.notify_all();
    state_->ended.wait(lock, [&] { return state_->running == 0; });
}

void RelocationWorkers::post(std::function<void()> task)
{
    std::unique_lock lock(state_->mutex);
    if (state_->backlog > 0)
        state_->space.wait(lock, [&] { return state_->tasks.size() < state_->backlog; });
    state_->tasks.push_back(std::move(task));
    ++state_->unfinished;
    lock.unlock();
    state_->work.notify_one();
}

bool RelocationWorkers::waitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, timeout, [&] { return state_->unfinished == 0; });
}

void RelocationWorkers::waitIdle()
{
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->unfinished == 0; });
}

int RelocationWorkers::defaultThreads()
{
    return int(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}

QString fileErrorDescription(int error)
{
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

}  // namespace tarnwick
