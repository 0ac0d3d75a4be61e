#include "relocation/RelocationEngineDetail.h"

#include "platform/fs/FileIdentity.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/TreeWalk.h"
#include "platform/fs/UniqueFd.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace tarnwick {

using Kind = RelocationError::Kind;
using namespace relocation_detail;

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Each level of the copy holds two descriptors; deeper trees are refused rather than half copied.
constexpr size_t maxCopyDepth = 200;

using Listed = FolderFd::RawEntry;

// The names of an open folder, read whole before anything below it is touched.
std::optional<std::vector<Listed>> listNames(int fd)
{
    bool failed = false;
    auto names = FolderFd::readEntries(fd, &failed);
    if (failed)
        return std::nullopt;
    return names;
}

// The permission, set-id and sticky bits of `mode`; a failure leaves the umask's bits.
void applyPermissions(mode_t mode, int fd)
{
    ::fchmod(fd, mode & 07777);
}

// A folder being copied, open in both trees until its last file is in. The copy's folder keeps owner
// access while it is filled; its own mode and times come when it is complete (and nothing changes it
// after), so a read-only folder can still be copied.
struct CopiedFolder {
    UniqueFd source;
    UniqueFd destination;
    struct stat st {};
    CopiedFolder(UniqueFd s, UniqueFd d, const struct stat& status)
        : source(std::move(s)), destination(std::move(d)), st(status)
    {
    }
    ~CopiedFolder()
    {
        applyPermissions(st.st_mode, destination.get());
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(destination.get(), times);
    }
};

// One copy of a tree: this thread walks the folders, makes the copy's folders and links, and reports, while
// files are copied on worker threads; the first failure stops what has not begun.
class TreeCopy {
public:
    TreeCopy(const QString& from, std::int64_t totalBytes, const std::function<bool()>& isCancelled,
             std::function<void(double)> report, RelocationFileOps& ops, QStringList* linkedOutside,
             std::uint64_t rootMount)
        : from_(from), totalBytes_(totalBytes), isCancelled_(isCancelled), report_(std::move(report)), ops_(ops),
          linkedOutside_(linkedOutside), rootMount_(rootMount)
    {
    }

    std::expected<void, RelocationError> run(UniqueFd rootSource, UniqueFd rootDestination, const struct stat& rootStat)
    {
        auto walked = walk(std::move(rootSource), std::move(rootDestination), rootStat);
        if (walked && !stop_)
            walked = finishLinkGroups();
        if (!walked)
            stop_ = true;
        frames_.clear();
        // The copy's folders get their modes and times once nothing more is linked into them.
        linkGroups_.clear();
        waitForFiles();
        if (workerFailure_)
            return std::unexpected(*workerFailure_);
        if (!walked)
            return walked;
        reportCopied();
        report_(1.0);
        return {};
    }

private:
    using Folder = std::shared_ptr<CopiedFolder>;
    struct Frame {
        Folder folder;
        QByteArray relative;
        std::vector<Listed> names;
        size_t next = 0;
    };
    // The names met of each file with several links; the first is copied, the others wait for the end of the
    // walk, when it is known whether every name of the file lies inside the tree. The folders stay open (and
    // writable) until then.
    struct Name {
        Folder folder;
        QByteArray name;
        QByteArray relative;
    };
    struct LinkGroup {
        nlink_t links = 0;
        std::vector<Name> names;
    };

    bool onOtherMount(std::uint64_t mount) const { return rootMount_ != 0 && mount != rootMount_; }

    RelocationError mountFailure(const QByteArray& relative) const
    {
        return RelocationError::of(Kind::sourceHoldsMount, standardized(from_ + u'/' + QFile::decodeName(relative)));
    }

    void failWith(RelocationError error)
    {
        const std::lock_guard lock(failureMutex_);
        if (!workerFailure_)
            workerFailure_ = std::move(error);
        stop_ = true;
    }

    // One report for each file copied since the last, in the order they are seen here.
    void reportCopied()
    {
        const std::int64_t done = filesDone_.load();
        if (done == filesReported_)
            return;
        const double fraction = std::min(double(copied_.load()) / double(std::max<std::int64_t>(totalBytes_, 1)), 1.0);
        for (; filesReported_ < done; ++filesReported_)
            report_(fraction);
    }

    void waitForFiles()
    {
        while (!workers_.waitIdle(std::chrono::milliseconds(100)))
            reportCopied();
    }

    void copyFile(const Folder& folder, const QByteArray& name, const QByteArray& relative)
    {
        workers_.post([this, folder, name, relative] {
            if (stop_)
                return;
            std::int64_t size = 0;
            const int error =
                ops_.copyFileAt(folder->source.get(), name, folder->destination.get(), rootMount_, copyState_, &size);
            if (error == EXDEV)
                return failWith(mountFailure(relative));
            if (error != 0)
                return failWith(RelocationError::of(Kind::copyFailed, fileErrorDescription(error)));
            copied_ += size;
            ++filesDone_;
        });
    }

    void copyRegular(const Folder& folder, const QByteArray& name, const QByteArray& relative, const struct stat& st)
    {
        if (st.st_nlink < 2)
            return copyFile(folder, name, relative);
        LinkGroup& group = linkGroups_[{st.st_dev, st.st_ino}];
        group.links = st.st_nlink;
        group.names.push_back({folder, name, relative});
        if (group.names.size() == 1)
            copyFile(folder, name, relative);
    }

    // The other names of each file: links to its copy when all its names were met, copies of their own when
    // some lie outside the tree.
    std::expected<void, RelocationError> finishLinkGroups()
    {
        std::vector<const LinkGroup*> whole;
        for (const auto& [key, group] : linkGroups_) {
            if (group.names.size() >= group.links) {
                whole.push_back(&group);
                continue;
            }
            for (size_t i = 0; i < group.names.size(); ++i) {
                if (i > 0)
                    copyFile(group.names[i].folder, group.names[i].name, group.names[i].relative);
                if (linkedOutside_)
                    *linkedOutside_ << standardized(from_ + u'/' + QFile::decodeName(group.names[i].relative));
            }
        }
        waitForFiles();
        if (workerFailure_)
            return std::unexpected(*workerFailure_);
        for (const LinkGroup* group : whole) {
            const Name& first = group->names.front();
            for (size_t i = 1; i < group->names.size(); ++i) {
                if (isCancelled_())
                    return failure(Kind::cancelled);
                const Name& other = group->names[i];
                if (const int error = ops_.hardLinkAt(first.folder->destination.get(), first.name,
                                                      other.folder->destination.get(), other.name))
                    return fileFailure(Kind::copyFailed, error);
            }
        }
        return {};
    }

    bool enter(UniqueFd source, UniqueFd destination, const struct stat& st, QByteArray relative)
    {
        Frame frame{
            std::make_shared<CopiedFolder>(std::move(source), std::move(destination), st), std::move(relative), {}, 0};
        if (isCancelled_())
            return false;
        // A folder that cannot be listed is left empty; the verification then refuses the copy.
        if (auto names = listNames(frame.folder->source.get()))
            frame.names = std::move(*names);
        frames_.push_back(std::move(frame));
        return true;
    }

    std::expected<void, RelocationError> walk(UniqueFd rootSource, UniqueFd rootDestination,
                                              const struct stat& rootStat)
    {
        if (!enter(std::move(rootSource), std::move(rootDestination), rootStat, {}))
            return failure(Kind::cancelled);
        while (!frames_.empty()) {
            reportCopied();
            if (stop_)
                return {};
            Frame& frame = frames_.back();
            if (frame.next == frame.names.size()) {
                frames_.pop_back();
                continue;
            }
            const Listed entry = frame.names[frame.next++];
            const QByteArray relative = frame.relative.isEmpty() ? entry.name : frame.relative + '/' + entry.name;
            if (isCancelled_())
                return failure(Kind::cancelled);
            // `frame` is not used past this point: entering a folder grows the stack.
            if (auto copied = copyEntry(frame.folder, entry, relative); !copied)
                return copied;
        }
        return {};
    }

    // One entry of a listing. Sockets, pipes and devices are not copied; the verification's counts then differ.
    std::expected<void, RelocationError> copyEntry(Folder folder, const Listed& entry, const QByteArray& relative)
    {
        const QByteArray& name = entry.name;
        const int at = folder->source.get();
        if (entry.type == DT_REG) {
            struct stat st {};
            if (::fstatat(at, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return {};  // gone since the listing
            if (S_ISREG(st.st_mode)) {
                copyRegular(folder, name, relative, st);
                return {};
            }
        }
        if (entry.type != DT_DIR && entry.type != DT_LNK && entry.type != DT_UNKNOWN)
            return {};
        struct stat st {};
        std::uint64_t mount = 0;
        // A folder is looked at once it is open, so what is entered is what was examined.
        UniqueFd source;
        if (entry.type == DT_DIR)
            source = UniqueFd(::openat(at, name.constData(), folderFlags));
        const bool openedFirst = source.isOpen();
        if (lstatWithMount(openedFirst ? source.get() : at, openedFirst ? "" : name.constData(), st, mount) != 0)
            return {};
        if (S_ISREG(st.st_mode))
            copyRegular(folder, name, relative, st);
        else if (S_ISDIR(st.st_mode))
            return enterFolder(*folder, name, relative, st, mount, std::move(source));
        else if (S_ISLNK(st.st_mode))
            return copyLink(*folder, name, st);
        return {};
    }

    // Makes the copy's folder and puts both on the stack; `source` is the folder already open, if it is.
    std::expected<void, RelocationError> enterFolder(CopiedFolder& folder, const QByteArray& name,
                                                     const QByteArray& relative, const struct stat& st,
                                                     std::uint64_t mount, UniqueFd source)
    {
        if (onOtherMount(mount))
            return std::unexpected(mountFailure(relative));
        if (frames_.size() >= maxCopyDepth)
            return fileFailure(Kind::copyFailed, ELOOP);
        if (const int error = ops_.createFolderAt(folder.destination.get(), name, 0700))
            return fileFailure(Kind::copyFailed, error);
        UniqueFd destination(::openat(folder.destination.get(), name.constData(), folderFlags));
        if (!destination.isOpen())
            return fileFailure(Kind::copyFailed, errno);
        if (!source.isOpen()) {
            source = UniqueFd(::openat(folder.source.get(), name.constData(), folderFlags));
            if (!source.isOpen())
                return {};  // not listable: left empty, refused by the verification
            // Mounted over since it was looked at.
            if (const auto now = mountIdOf(source.get()); rootMount_ != 0 && (!now || *now != rootMount_))
                return std::unexpected(mountFailure(relative));
        }
        if (!enter(std::move(source), std::move(destination), st, relative))
            return failure(Kind::cancelled);
        return {};
    }

    std::expected<void, RelocationError> copyLink(CopiedFolder& folder, const QByteArray& name, const struct stat& st)
    {
        const auto text = readLinkAt(folder.source.get(), name.constData());
        if (!text)
            return fileFailure(Kind::copyFailed, errno ? errno : EIO);
        if (const int error = ops_.makeLinkAt(*text, folder.destination.get(), name))
            return fileFailure(Kind::copyFailed, error);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(folder.destination.get(), name.constData(), times, AT_SYMLINK_NOFOLLOW);
        return {};
    }

    const QString& from_;
    const std::int64_t totalBytes_;
    const std::function<bool()>& isCancelled_;
    const std::function<void(double)> report_;
    RelocationFileOps& ops_;
    QStringList* const linkedOutside_;
    // Nothing of another mount is copied (a bind mount of the same file system included): its data is not
    // the app's, and the clean-up would not reach it.
    const std::uint64_t rootMount_;
    RelocationCopyState copyState_;
    std::atomic<bool> stop_{false};
    std::mutex failureMutex_;
    std::optional<RelocationError> workerFailure_;
    std::atomic<std::int64_t> copied_{0};
    std::atomic<std::int64_t> filesDone_{0};
    std::int64_t filesReported_ = 0;
    RelocationWorkers workers_{false, size_t(4 * RelocationWorkers::defaultThreads())};
    std::map<std::pair<dev_t, ino_t>, LinkGroup> linkGroups_;
    std::vector<Frame> frames_;
};

}  // namespace

namespace RelocationEngine {

std::expected<void, RelocationError> copyTree(const QString& from, const QString& to, std::int64_t totalBytes,
                                              const std::function<bool()>& isCancelled,
                                              const RelocationProgress& progress, RelocationFileOps& ops,
                                              const std::function<double(double)>& scale, QStringList* linkedOutside)
{
    const auto report = [&](double fraction) {
        if (progress)
            progress(RelocationPhase::copying, scale ? scale(fraction) : fraction);
    };
    struct stat rootStat {};
    if (::lstat(QFile::encodeName(from).constData(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode))
        return failure(Kind::sourceMissing);
    if (const int error = ops.createFolders(to))
        return fileFailure(Kind::copyFailed, error);

    UniqueFd rootSource(::open(QFile::encodeName(from).constData(), folderFlags));
    UniqueFd rootDestination(::open(QFile::encodeName(to).constData(), folderFlags));
    if (!rootSource.isOpen())
        return failure(Kind::sourceMissing);
    if (!rootDestination.isOpen())
        return fileFailure(Kind::copyFailed, errno);
    const std::uint64_t rootMount = mountIdOf(rootSource.get()).value_or(0);
    TreeCopy copy(from, totalBytes, isCancelled, report, ops, linkedOutside, rootMount);
    return copy.run(std::move(rootSource), std::move(rootDestination), rootStat);
}

}  // namespace RelocationEngine
}  // namespace tarnwick
