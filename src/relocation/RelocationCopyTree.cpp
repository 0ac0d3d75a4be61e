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

    // A folder being copied, open in both trees until its last file is in. The copy's folder keeps owner
    // access while it is filled; its own mode and times come when it is complete (and nothing changes it
    // after), so a read-only folder can still be copied.
    struct Folder {
        UniqueFd source;
        UniqueFd destination;
        struct stat st {};
        Folder(UniqueFd s, UniqueFd d, const struct stat& status)
            : source(std::move(s)), destination(std::move(d)), st(status)
        {
        }
        ~Folder()
        {
            applyPermissions(st.st_mode, destination.get());
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(destination.get(), times);
        }
    };
    struct Frame {
        std::shared_ptr<Folder> folder;
        QByteArray relative;
        std::vector<Listed> names;
        size_t next = 0;
    };

    UniqueFd rootSource(::open(QFile::encodeName(from).constData(), folderFlags));
    UniqueFd rootDestination(::open(QFile::encodeName(to).constData(), folderFlags));
    if (!rootSource.isOpen())
        return failure(Kind::sourceMissing);
    if (!rootDestination.isOpen())
        return fileFailure(Kind::copyFailed, errno);
    // Nothing of another mount is copied (a bind mount of the same file system included): its data is not
    // the app's, and the clean-up would not reach it.
    const std::uint64_t rootMount = mountIdOf(rootSource.get()).value_or(0);
    const auto onOtherMount = [&](std::uint64_t mount) { return rootMount != 0 && mount != rootMount; };
    const auto mountFailure = [&](const QByteArray& relative) {
        return RelocationError::of(Kind::sourceHoldsMount, standardized(from + u'/' + QFile::decodeName(relative)));
    };

    // Files are copied on worker threads while this one walks the folders, makes the copy's folders and
    // links, and reports; the first failure stops what has not begun.
    RelocationCopyState copyState;
    std::atomic<bool> stop{false};
    std::mutex failureMutex;
    std::optional<RelocationError> workerFailure;
    std::atomic<std::int64_t> copied{0};
    std::atomic<std::int64_t> filesDone{0};
    std::int64_t filesReported = 0;
    const auto failWith = [&](RelocationError error) {
        const std::lock_guard lock(failureMutex);
        if (!workerFailure)
            workerFailure = std::move(error);
        stop = true;
    };
    // One report for each file copied since the last, in the order they are seen here.
    const auto reportCopied = [&] {
        const std::int64_t done = filesDone.load();
        if (done == filesReported)
            return;
        const double fraction = std::min(double(copied.load()) / double(std::max<std::int64_t>(totalBytes, 1)), 1.0);
        for (; filesReported < done; ++filesReported)
            report(fraction);
    };
    RelocationWorkers workers(false, size_t(4 * RelocationWorkers::defaultThreads()));
    const auto copyFile = [&](const std::shared_ptr<Folder>& folder, const QByteArray& name,
                              const QByteArray& relative) {
        workers.post([&, folder, name, relative] {
            if (stop)
                return;
            std::int64_t size = 0;
            const int error =
                ops.copyFileAt(folder->source.get(), name, folder->destination.get(), rootMount, copyState, &size);
            if (error == EXDEV)
                return failWith(mountFailure(relative));
            if (error != 0)
                return failWith(RelocationError::of(Kind::copyFailed, fileErrorDescription(error)));
            copied += size;
            ++filesDone;
        });
    };

    // The names met of each file with several links; the first is copied, the others wait for the end of the
    // walk, when it is known whether every name of the file lies inside the tree. The folders stay open (and
    // writable) until then.
    struct Name {
        std::shared_ptr<Folder> folder;
        QByteArray name;
        QByteArray relative;
    };
    struct LinkGroup {
        nlink_t links = 0;
        std::vector<Name> names;
    };
    std::map<std::pair<dev_t, ino_t>, LinkGroup> linkGroups;
    const auto copyRegular = [&](const std::shared_ptr<Folder>& folder, const QByteArray& name,
                                 const QByteArray& relative, const struct stat& st) {
        if (st.st_nlink < 2)
            return copyFile(folder, name, relative);
        LinkGroup& group = linkGroups[{st.st_dev, st.st_ino}];
        group.links = st.st_nlink;
        group.names.push_back({folder, name, relative});
        if (group.names.size() == 1)
            copyFile(folder, name, relative);
    };
    // The other names of each file: links to its copy when all its names were met, copies of their own when
    // some lie outside the tree.
    const auto finishLinkGroups = [&]() -> std::expected<void, RelocationError> {
        std::vector<const LinkGroup*> whole;
        for (const auto& [key, group] : linkGroups) {
            if (group.names.size() >= group.links) {
                whole.push_back(&group);
                continue;
            }
            for (size_t i = 0; i < group.names.size(); ++i) {
                if (i > 0)
                    copyFile(group.names[i].folder, group.names[i].name, group.names[i].relative);
                if (linkedOutside)
                    *linkedOutside << standardized(from + u'/' + QFile::decodeName(group.names[i].relative));
            }
        }
        while (!workers.waitIdle(std::chrono::milliseconds(100)))
            reportCopied();
        if (workerFailure)
            return std::unexpected(*workerFailure);
        for (const LinkGroup* group : whole) {
            const Name& first = group->names.front();
            for (size_t i = 1; i < group->names.size(); ++i) {
                if (isCancelled())
                    return failure(Kind::cancelled);
                const Name& other = group->names[i];
                if (const int error = ops.hardLinkAt(first.folder->destination.get(), first.name,
                                                     other.folder->destination.get(), other.name))
                    return fileFailure(Kind::copyFailed, error);
            }
        }
        return {};
    };

    std::vector<Frame> frames;
    const auto enter = [&](UniqueFd source, UniqueFd destination, const struct stat& st, QByteArray relative) {
        Frame frame{
            std::make_shared<Folder>(std::move(source), std::move(destination), st), std::move(relative), {}, 0};
        if (isCancelled())
            return false;
        // A folder that cannot be listed is left empty; the verification then refuses the copy.
        if (auto names = listNames(frame.folder->source.get()))
            frame.names = std::move(*names);
        frames.push_back(std::move(frame));
        return true;
    };
    const auto walk = [&]() -> std::expected<void, RelocationError> {
        if (!enter(std::move(rootSource), std::move(rootDestination), rootStat, {}))
            return failure(Kind::cancelled);
        while (!frames.empty()) {
            reportCopied();
            if (stop)
                return {};
            Frame& frame = frames.back();
            if (frame.next == frame.names.size()) {
                frames.pop_back();
                continue;
            }
            const Listed entry = frame.names[frame.next++];
            const QByteArray& name = entry.name;
            const QByteArray relative = frame.relative.isEmpty() ? name : frame.relative + '/' + name;
            if (isCancelled())
                return failure(Kind::cancelled);
            const int at = frame.folder->source.get();
            // Sockets, pipes and devices are not copied; the verification's counts then differ.
            if (entry.type == DT_REG) {
                struct stat st {};
                if (::fstatat(at, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    continue;  // gone since the listing
                if (S_ISREG(st.st_mode)) {
                    copyRegular(frame.folder, name, relative, st);
                    continue;
                }
            }
            if (entry.type != DT_DIR && entry.type != DT_LNK && entry.type != DT_UNKNOWN)
                continue;
            struct stat st {};
            std::uint64_t mount = 0;
            // A folder is looked at once it is open, so what is entered is what was examined.
            UniqueFd source;
            if (entry.type == DT_DIR)
                source = UniqueFd(::openat(at, name.constData(), folderFlags));
            const bool openedFirst = source.isOpen();
            if (lstatWithMount(openedFirst ? source.get() : at, openedFirst ? "" : name.constData(), st, mount) != 0)
                continue;
            if (S_ISREG(st.st_mode)) {
                copyRegular(frame.folder, name, relative, st);
            } else if (S_ISDIR(st.st_mode)) {
                if (onOtherMount(mount))
                    return std::unexpected(mountFailure(relative));
                if (frames.size() >= maxCopyDepth)
                    return fileFailure(Kind::copyFailed, ELOOP);
                if (const int error = ops.createFolderAt(frame.folder->destination.get(), name, 0700))
                    return fileFailure(Kind::copyFailed, error);
                UniqueFd destination(::openat(frame.folder->destination.get(), name.constData(), folderFlags));
                if (!destination.isOpen())
                    return fileFailure(Kind::copyFailed, errno);
                if (!openedFirst) {
                    source = UniqueFd(::openat(at, name.constData(), folderFlags));
                    if (!source.isOpen())
                        continue;  // not listable: left empty, refused by the verification
                    // Mounted over since it was looked at.
                    if (const auto now = mountIdOf(source.get()); rootMount != 0 && (!now || *now != rootMount))
                        return std::unexpected(mountFailure(relative));
                }
                if (!enter(std::move(source), std::move(destination), st, relative))
                    return failure(Kind::cancelled);
            } else if (S_ISLNK(st.st_mode)) {
                const auto text = readLinkAt(at, name.constData());
                if (!text)
                    return fileFailure(Kind::copyFailed, errno ? errno : EIO);
                if (const int error = ops.makeLinkAt(*text, frame.folder->destination.get(), name))
                    return fileFailure(Kind::copyFailed, error);
                const struct timespec times[2] = {st.st_atim, st.st_mtim};
                ::utimensat(frame.folder->destination.get(), name.constData(), times, AT_SYMLINK_NOFOLLOW);
            }
        }
        return {};
    };
    auto walked = walk();
    if (walked && !stop)
        walked = finishLinkGroups();
    if (!walked)
        stop = true;
    frames.clear();
    // The copy's folders get their modes and times once nothing more is linked into them.
    linkGroups.clear();
    while (!workers.waitIdle(std::chrono::milliseconds(100)))
        reportCopied();
    if (workerFailure)
        return std::unexpected(*workerFailure);
    if (!walked)
        return walked;
    reportCopied();
    report(1.0);
    return {};
}

}  // namespace RelocationEngine
}  // namespace tarnwick
