#include "platform/fs/DirWalker.h"

#include "platform/fs/FileIdentity.h"
#include "platform/fs/PackageFolders.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>

namespace tarnwick::DirWalker {
namespace {

// Folders kept open on the way down; above this the oldest are closed and reopened on the way
// back, so a deep tree cannot run out of descriptors.
constexpr std::size_t maxOpenFolders = 64;

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Frame {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::string rawName;  // name in the parent folder
    QString path;
    int depth = 0;
    std::vector<std::string> names;
    std::size_t next = 0;
};

// The names of an open folder in byte order, without "." and "..". With `consume` the descriptor
// itself is read and closed, saving a copy when the caller needs it no more.
std::optional<std::vector<std::string>> readNames(int fd, bool consume = false)
{
    const int copy = consume ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            failed = errno != 0;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    if (failed)
        return std::nullopt;
    std::sort(names.begin(), names.end());  // char_traits<char> compares as unsigned bytes
    return names;
}

// The name as text, when decoding it and encoding the text again gives the same bytes.
std::optional<QString> decodedName(const std::string& raw)
{
    if (std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return QString::fromLatin1(raw.data(), qsizetype(raw.size()));  // ASCII always survives the round trip
    QString name = QFile::decodeName(QByteArray::fromRawData(raw.data(), qsizetype(raw.size())));
    if (QFile::encodeName(name) != QByteArrayView(raw.data(), qsizetype(raw.size())))
        return std::nullopt;
    return name;
}

QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    return path;
}

QString join(const QString& folder, const QString& name)
{
    return folder == QLatin1String("/") ? u'/' + name : folder + u'/' + name;
}

bool sameFolder(int fd, const Frame& frame)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == frame.device && st.st_ino == frame.inode;
}

class Walker {
public:
    Walker(const Options& options, const Visitor& visit) : options_(options), visit_(visit) {}

    Result run(const QString& root)
    {
        const QString start = withoutTrailingSlash(root);
        const int fd = ::open(QFile::encodeName(start).constData(), folderFlags);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            if (fd >= 0)
                ::close(fd);
            result_.error = true;
            return result_;
        }
        auto names = readNames(fd);
        if (!names) {
            ::close(fd);
            result_.error = true;
            return result_;
        }
        rootDevice_ = st.st_dev;
        if (options_.sameMount) {
            if (const auto mount = mountIdOf(fd))
                rootMount_ = *mount;
        }
        frames_.push_back({fd, st.st_dev, st.st_ino, {}, start, 0, std::move(*names), 0});
        openFolders_ = 1;
        while (!frames_.empty() && !result_.stopped)
            step();
        while (!frames_.empty())
            pop();
        return result_;
    }

private:
    const Options& options_;
    const Visitor& visit_;
    Result result_;
    std::vector<Frame> frames_;
    std::size_t openFolders_ = 0;
    std::size_t firstOpen_ = 1;  // no frame below this index (except the root) holds a descriptor
    dev_t rootDevice_ = 0;
    std::optional<std::uint64_t> rootMount_;  // none where the kernel gives no mount ids: devices decide

    // Whether the folder open at `fd` (examined as `st`) lies on the root's mount.
    bool onRootMount(int fd, const struct stat& st) const
    {
        if (st.st_dev != rootDevice_)
            return false;
        if (!rootMount_)
            return true;
        const auto mount = mountIdOf(fd);
        return mount && *mount == *rootMount_;
    }

    void fail()
    {
        result_.error = true;
        if (options_.stopOnError)
            result_.stopped = true;
    }

    void step()
    {
        Frame& frame = frames_.back();
        if (frame.next >= frame.names.size()) {
            pop();
            return;
        }
        const std::string raw = frame.names[frame.next++];
        if (options_.skipHidden && raw[0] == '.')
            return;
        const std::optional<QString> name = decodedName(raw);
        if (!name) {
            ++result_.undecodableNames;
            return;
        }
        Entry entry;
        if (::fstatat(frame.fd, raw.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail();
            return;
        }
        entry.name = *name;
        entry.path = join(frame.path, entry.name);
        entry.depth = frame.depth + 1;
        entry.parentFd = frame.fd;
        const Step next = visit_(entry);
        if (next == Step::Stop) {
            result_.stopped = true;
            return;
        }
        if (!S_ISDIR(entry.st.st_mode) || next == Step::SkipChildren)
            return;
        if (options_.skipPackageContents && isPackageFolderName(entry.name))
            return;
        if (options_.sameMount && entry.st.st_dev != rootDevice_)
            return;
        enter(frame.fd, raw, entry);
    }

    void enter(int parentFd, const std::string& raw, const Entry& entry)
    {
        const int fd = ::openat(parentFd, raw.c_str(), folderFlags);
        if (fd < 0) {
            fail();
            return;
        }
        Frame child{fd, entry.st.st_dev, entry.st.st_ino, raw, entry.path, entry.depth, {}, 0};
        // The folder entered must be the one the visitor was shown, not one swapped in since.
        if (!sameFolder(fd, child)) {
            ::close(fd);
            fail();
            return;
        }
        // Another mount below the root (a bind mount keeps the device number) is not walked into.
        if (options_.sameMount && !onRootMount(fd, entry.st)) {
            ::close(fd);
            return;
        }
        auto names = readNames(fd);
        if (!names) {
            ::close(fd);
            fail();
            return;
        }
        child.names = std::move(*names);
        if (openFolders_ >= maxOpenFolders)
            closeOldest();
        frames_.push_back(std::move(child));
        ++openFolders_;
    }

    void closeOldest()
    {
        for (std::size_t i = firstOpen_; i + 1 < frames_.size(); ++i) {
            if (frames_[i].fd >= 0) {
                ::close(frames_[i].fd);
                frames_[i].fd = -1;
                --openFolders_;
                firstOpen_ = i + 1;
                return;
            }
        }
    }

    void pop()
    {
        Frame& done = frames_.back();
        if (frames_.size() > 1 && frames_[frames_.size() - 2].fd < 0 && !result_.stopped)
            reopen(frames_.size() - 2, done.fd);
        if (done.fd >= 0) {
            ::close(done.fd);
            --openFolders_;
        }
        frames_.pop_back();
    }

    // Gives frame `index` its descriptor back: through ".." of its open child, else name by name
    // from the nearest open ancestor; each folder must still be the one first entered.
    void reopen(std::size_t index, int childFd)
    {
        Frame& frame = frames_[index];
        int fd = childFd >= 0 ? ::openat(childFd, "..", folderFlags) : -1;
        if (fd >= 0 && !sameFolder(fd, frame)) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            std::size_t ancestor = index;
            while (ancestor > 0 && frames_[ancestor].fd < 0)
                --ancestor;
            int current = frames_[ancestor].fd;
            for (std::size_t i = ancestor + 1; i <= index && current >= 0; ++i) {
                const int next = ::openat(current, frames_[i].rawName.c_str(), folderFlags);
                if (current != frames_[ancestor].fd)
                    ::close(current);
                current = next;
                if (current >= 0 && !sameFolder(current, frames_[i])) {
                    ::close(current);
                    current = -1;
                }
            }
            fd = current;
        }
        if (fd < 0) {
            frame.next = frame.names.size();  // the rest of this folder cannot be reached safely
            fail();
            return;
        }
        frame.fd = fd;
        ++openFolders_;
        firstOpen_ = std::min(firstOpen_, index);
    }
};

}  // namespace

Result walk(const QString& root, const Options& options, const Visitor& visit)
{
    return Walker(options, visit).run(root);
}

std::optional<std::vector<Entry>> list(const QString& path, const Options& options)
{
    const QString folder = withoutTrailingSlash(path);
    const int fd = ::open(QFile::encodeName(folder).constData(), folderFlags);
    if (fd < 0)
        return std::nullopt;
    const auto names = readNames(fd);
    if (!names) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<Entry> entries;
    entries.reserve(names->size());
    for (const std::string& raw : *names) {
        if (options.skipHidden && raw[0] == '.')
            continue;
        const std::optional<QString> name = decodedName(raw);
        if (!name)
            continue;
        Entry entry;
        if (::fstatat(fd, raw.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entry.name = *name;
        entry.path = join(folder, entry.name);
        entry.depth = 1;
        entries.push_back(std::move(entry));
    }
    ::close(fd);
    return entries;
}

int openPath(const QString& path, int flags)
{
    return openPath(QFile::encodeName(path), flags);
}

int openPath(const QByteArray& path, int flags)
{
    QByteArray rest = path;
    int base = AT_FDCWD;
    while (rest.size() >= PATH_MAX) {
        const qsizetype split = rest.lastIndexOf('/', PATH_MAX - 2);
        if (split <= 0) {
            if (base != AT_FDCWD)
                ::close(base);
            errno = ENAMETOOLONG;
            return -1;
        }
        const int next = ::openat(base, rest.left(split).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base != AT_FDCWD)
            ::close(base);
        if (next < 0)
            return -1;
        base = next;
        rest = rest.mid(split + 1);
    }
    const int fd = ::openat(base, rest.constData(), flags | O_CLOEXEC);
    if (base != AT_FDCWD) {
        const int saved = errno;
        ::close(base);
        errno = saved;
    }
    return fd;
}

namespace {

QStringList decodedNames(const std::vector<std::string>& names, const Options& options)
{
    QStringList out;
    out.reserve(qsizetype(names.size()));
    for (const std::string& raw : names) {
        if (options.skipHidden && raw[0] == '.')
            continue;
        // Plain ASCII always decodes to itself; only other bytes need the round trip.
        if (std::all_of(raw.begin(), raw.end(), [](char c) { return (unsigned char)c < 0x80; }))
            out << QString::fromLatin1(raw.data(), qsizetype(raw.size()));
        else if (auto name = decodedName(raw))
            out << std::move(*name);
    }
    return out;
}

std::int64_t nanoseconds(const timespec& time)
{
    return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether any later change of the folder is sure to stamp it with other times than `st` holds:
// the kernel stamps a change with its coarse clock, so times older than that clock's reading
// `before` (taken before `st`) cannot come again. A file system that keeps whole seconds only may
// give a change up to two seconds later the same times.
bool settled(const struct stat& st, const timespec& before)
{
    const std::int64_t latest = std::max(nanoseconds(st.st_mtim), nanoseconds(st.st_ctim));
    const bool wholeSeconds = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    return latest + (wholeSeconds ? 2'000'000'000 : 0) < nanoseconds(before);
}

}  // namespace

std::optional<QStringList> listNames(const QString& path, const Options& options)
{
    const int fd = ::open(QFile::encodeName(withoutTrailingSlash(path)).constData(), folderFlags);
    if (fd < 0)
        return std::nullopt;
    const auto names = readNames(fd, true);
    if (!names)
        return std::nullopt;
    return decodedNames(*names, options);
}

struct ListingCache::State {
    struct Listing {
        timespec modified;
        timespec changed;
        bool skipHidden;
        QStringList names;
    };
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, Listing> listings;
    std::size_t names = 0;  // kept in `listings`
    std::size_t maxNames = 0;
};

ListingCache::ListingCache(std::size_t maxNames) : state_(std::make_unique<State>())
{
    state_->maxNames = maxNames;
}

ListingCache::~ListingCache() = default;

namespace {

// The kept listing of the folder `st` describes, when it still holds.
std::optional<QStringList> keptListing(ListingCache::State& state, const struct stat& st, const Options& options)
{
    std::lock_guard lock(state.mutex);
    const auto found = state.listings.find({st.st_dev, st.st_ino});
    if (found != state.listings.end() && found->second.skipHidden == options.skipHidden &&
        sameTime(found->second.modified, st.st_mtim) && sameTime(found->second.changed, st.st_ctim))
        return found->second.names;
    return std::nullopt;
}

}  // namespace

std::optional<QStringList> cachedNames(const QString& path, const Options& options, ListingCache& cache)
{
    // One lstat, which follows no link at the end, as the listing's open does not.
    struct stat st {};
    if (::lstat(QFile::encodeName(withoutTrailingSlash(path)).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return keptListing(*cache.state_, st, options);
}

std::optional<QStringList> listNames(const QString& path, const Options& options, ListingCache* cache)
{
    if (!cache)
        return listNames(path, options);
    if (auto kept = cachedNames(path, options, *cache))
        return kept;
    const int fd = ::open(QFile::encodeName(withoutTrailingSlash(path)).constData(), folderFlags);
    if (fd < 0)
        return std::nullopt;
    timespec before{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    ListingCache::State& state = *cache->state_;
    const std::pair key{st.st_dev, st.st_ino};
    if (auto kept = keptListing(state, st, options)) {
        ::close(fd);
        return kept;
    }
    // Listed after `st` was taken: a change during the listing leaves the folder with other times.
    const auto raw = readNames(fd, true);
    if (!raw)
        return std::nullopt;
    QStringList names = decodedNames(*raw, options);
    if (settled(st, before)) {
        std::lock_guard lock(state.mutex);
        if (const auto old = state.listings.find(key); old != state.listings.end()) {
            state.names -= std::size_t(old->second.names.size());
            state.listings.erase(old);
        }
        if (state.names + std::size_t(names.size()) <= state.maxNames) {
            state.names += std::size_t(names.size());
            state.listings.emplace(key,
                                   ListingCache::State::Listing{st.st_mtim, st.st_ctim, options.skipHidden, names});
        }
    }
    return names;
}

}  // namespace tarnwick::DirWalker
