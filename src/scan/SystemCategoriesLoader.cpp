#include "scan/SystemCategoriesLoader.h"

#include "platform/home/AppPaths.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/MountLookup.h"
#include "platform/fs/NativePath.h"
#include "platform/fs/DirWalkerPool.h"
#include "platform/system/Workers.h"
#include "scan/SizeAccountant.h"

#include <QDir>
#include <QFileInfo>
#include <QPromise>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace tarnwick {

namespace {

qint64 allocated(const QString& path)
{
    return SizeAccountant::measure(path).allocatedBytes;
}

qint64 atLeastZero(qint64 bytes)
{
    return bytes < 1 ? 0 : bytes;
}

// One measurement at a time. Never deleted: a measurement still running at exit must not hold the process.
SerialQueue& measurements()
{
    static SerialQueue* const queue = new SerialQueue(WorkPriority::utility);
    return *queue;
}

}  // namespace

const QStringList& developerFolders()
{
    static const QStringList folders = {
        QStringLiteral("Library/Developer"),
        QStringLiteral("Library/Caches/CocoaPods"),
        QStringLiteral(".cocoapods"),
        QStringLiteral("Library/Caches/pip"),
        QStringLiteral(".cache/pip"),
        QStringLiteral(".npm"),
        QStringLiteral("Library/Caches/Yarn"),
        QStringLiteral(".cache/yarn"),
        QStringLiteral(".yarn"),
        QStringLiteral("Library/Caches/go-build"),
        QStringLiteral(".cache/go-build"),
        // GOPATH: the module cache and the toolchains Go fetches.
        QStringLiteral("go"),
        // Rust: crates, their sources and the tools cargo installed; the toolchains rustup keeps.
        QStringLiteral(".cargo"),
        QStringLiteral(".rustup"),
    };
    return folders;
}

namespace {

// Allocated bytes below the trees of one call, each inode once across all of them.
class AllocatedTotal : public DirWalkerPool::Visitor {
public:
    explicit AllocatedTotal(std::optional<std::int64_t> device) : device_(device) {}

    bool visit(const DirWalkerPool::Folder& folder) override
    {
        // Folders' own blocks count as the size accountant counts them.
        qint64 sum = folder.st ? qint64(folder.st->st_blocks) * 512 : 0;
        for (const DirWalkerPool::File& file : folder.files)
            sum += bytesOf(file.st);
        total_.fetch_add(sum, std::memory_order_relaxed);
        return true;
    }

    // One entry's share: nothing on another device, nothing for a name of an inode already counted.
    qint64 bytesOf(const struct stat& st)
    {
        if (device_ && std::int64_t(st.st_dev) != *device_)
            return 0;
        if (st.st_nlink > 1) {
            std::lock_guard lock(linkedLock_);
            if (!linked_.insert({qint64(st.st_dev), quint64(st.st_ino)}).second)
                return 0;
        }
        return qint64(st.st_blocks) * 512;
    }

    void add(qint64 bytes) { total_.fetch_add(bytes, std::memory_order_relaxed); }
    qint64 total() const { return total_.load(); }

private:
    const std::optional<std::int64_t> device_;
    std::atomic<qint64> total_{0};
    std::mutex linkedLock_;
    std::unordered_set<SizeAccountant::InodeKey, SizeAccountant::InodeKeyHash> linked_;
};

}  // namespace

qint64 allocatedBytesOf(const QStringList& paths, std::optional<std::int64_t> device)
{
    AllocatedTotal total(device);
    std::vector<DirWalkerPool::Tree> trees;
    for (const QString& path : paths) {
        const auto native = nativePath(path);
        struct stat st {};
        if (!native || native->isEmpty() || ::lstat(native->constData(), &st) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            total.add(total.bytesOf(st));
            continue;
        }
        if (device && std::int64_t(st.st_dev) != *device)
            continue;
        trees.push_back({native->toStdString(), &total, {.sameDevice = device.has_value()}});
    }
    DirWalkerPool::walk(trees);
    return total.total();
}

bool onSameVolume(const QString& a, const QString& b, const MountInfo& mounts)
{
    const auto canonical = [](const QString& path) {
        const QString real = QFileInfo(path).canonicalFilePath();
        return real.isEmpty() ? path : real;
    };
    const auto first = mountContaining(mounts, canonical(a));
    const auto second = mountContaining(mounts, canonical(b));
    if (!first || !second)
        return false;
    if (first->major == second->major && first->minor == second->minor)
        return true;
    // btrfs gives each subvolume a device number of its own; the device node it is mounted from is the volume.
    return first->source == second->source && first->source.startsWith(QStringLiteral("/dev/"));
}

SystemCategories measureSystemCategories(const SystemCategoryRoots& roots)
{
    SystemCategories result;
    result.applicationsBytes = roots.applicationsBytes ? roots.applicationsBytes()
                                                       : allocated(roots.applications) +
                                                             allocated(roots.home + QStringLiteral("/Applications"));
    QStringList developer;
    for (const QString& folder : developerFolders())
        developer << roots.home + u'/' + folder;
    result.developerBytes = allocatedBytesOf(developer);
    // The root file system holds the users' files too, so the operating system's share is what its own folders
    // take there; it belongs to the home folder's bar only when the home lies on that volume.
    const std::shared_ptr<const MountInfo> mounts = roots.mounts ? roots.mounts : MountInfo::system();
    result.systemOnHomeVolume = onSameVolume(roots.home, roots.rootFileSystem, *mounts);
    struct stat rootStat {};
    const auto rootPath = nativePath(roots.rootFileSystem);
    if (result.systemOnHomeVolume && rootPath && ::stat(rootPath->constData(), &rootStat) == 0)
        result.macOSBytes = allocatedBytesOf(roots.system, std::int64_t(rootStat.st_dev));
    result.applicationsBytes = atLeastZero(result.applicationsBytes);
    result.developerBytes = atLeastZero(result.developerBytes);
    result.macOSBytes = atLeastZero(result.macOSBytes);
    return result;
}

SystemCategoriesLoader::SystemCategoriesLoader(Compute compute, QObject* parent)
    : QObject(parent), compute_(std::move(compute)), state_(std::make_shared<State>())
{
}

SystemCategoriesLoader& SystemCategoriesLoader::shared()
{
    static SystemCategoriesLoader* instance = new SystemCategoriesLoader([] {
        SystemCategoryRoots roots;
        roots.home = AppPaths::homeFolder();
        return measureSystemCategories(roots);
    });
    return *instance;
}

QFuture<SystemCategories> SystemCategoriesLoader::load()
{
    QMutexLocker locker(&state_->mutex);
    if (state_->cached)
        return QtFuture::makeReadyFuture(*state_->cached);
    if (state_->inFlight)
        return *state_->inFlight;
    // The task stores its own result, so callers arriving later get the cached value.
    std::shared_ptr<State> state = state_;
    auto promise = std::make_shared<QPromise<SystemCategories>>();
    QFuture<SystemCategories> future = promise->future();
    promise->start();
    // The walks it starts take this thread's (utility) priority.
    measurements().post([state, compute = compute_, promise, generation = state_->generation] {
        const SystemCategories result = compute();
        {
            QMutexLocker lock(&state->mutex);
            // Figures that were forgotten while they were measured are handed over, not kept.
            if (state->generation == generation) {
                state->cached = result;
                state->inFlight.reset();
            }
        }
        promise->addResult(result);
        promise->finish();
    });
    state_->inFlight = future;
    return future;
}

void SystemCategoriesLoader::invalidate()
{
    {
        QMutexLocker locker(&state_->mutex);
        ++state_->generation;
        state_->cached.reset();
        state_->inFlight.reset();
    }
    emit invalidated();
}

}  // namespace tarnwick
