#include "relocation/RelocationEngine.h"

#include "core/LanguageStore.h"
#include "platform/FileIdentity.h"
#include "platform/Format.h"
#include "platform/TreeWalk.h"
#include "relocation/DirectoryVerifier.h"
#include "relocation/VolumeInfo.h"
#include "scan/SizeAccountant.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace tarnwick {

using Kind = RelocationError::Kind;

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Each level of the copy holds two descriptors; deeper trees are refused rather than half copied.
constexpr size_t maxCopyDepth = 200;

QString directText(const QString& key)
{
    return LanguageStore::shared().bundle().text(key);
}

std::unexpected<RelocationError> failure(Kind kind, QString text = {})
{
    return std::unexpected(RelocationError::of(kind, std::move(text)));
}

std::unexpected<RelocationError> fileFailure(Kind kind, int error)
{
    return failure(kind, fileErrorDescription(error));
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

QString standardized(const QString& path)
{
    return QDir::cleanPath(path);
}

QString lastComponent(const QString& path)
{
    return QFileInfo(standardized(path)).fileName();
}

QString parentOf(const QString& path)
{
    return QFileInfo(standardized(path)).path();
}

QString withSlash(const QString& path)
{
    return path.endsWith(u'/') ? path : path + u'/';
}

std::optional<QString> resolved(const QString& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buffer))
        return std::nullopt;
    return QFile::decodeName(buffer);
}

std::int64_t neededFor(std::int64_t allocated)
{
    return std::int64_t(double(allocated) * 1.05) + 1;
}

// Eight hex digits, redrawn until every name built from it is free (a dangling link counts as taken).
QString freeSuffix(const std::function<QStringList(const QString&)>& namesFor)
{
    QString suffix;
    for (int attempt = 0; attempt < 32; ++attempt) {
        suffix = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
        const QStringList names = namesFor(suffix);
        if (std::all_of(names.begin(), names.end(), [](const QString& p) {
                return RelocationEngine::pathKind(p) == RelocationEngine::ItemKind::missing;
            }))
            break;
    }
    return suffix;
}

std::optional<QByteArray> readLinkAt(int dirFd, const char* name, const QString& path = {})
{
    QByteArray buffer(256, '\0');
    for (;;) {
        const ssize_t n = path.isEmpty()
                              ? ::readlinkat(dirFd, name, buffer.data(), size_t(buffer.size()))
                              : ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
        if (n < 0)
            return std::nullopt;
        if (n < buffer.size())
            return buffer.left(n);
        if (buffer.size() > (1 << 20))
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<QByteArray> readLink(const QString& path)
{
    return readLinkAt(AT_FDCWD, nullptr, path);
}

struct Listed {
    QByteArray name;
    unsigned char type;  // as the listing gives it (DT_UNKNOWN where the file system does not say)
};

// The names of an open folder, read whole before anything below it is touched.
std::optional<std::vector<Listed>> listNames(int fd)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    ::rewinddir(dir);
    std::vector<Listed> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..")
            names.push_back({name, entry->d_type});
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed)
        return std::nullopt;
    return names;
}

// The permission, set-id and sticky bits of `mode`; a failure leaves the umask's bits.
void applyPermissions(mode_t mode, int fd)
{
    ::fchmod(fd, mode & 07777);
}

const RelocationRule* catalogueApp(const QString& appID)
{
    for (const RelocationRule& rule : RelocationCatalog::apps())
        if (rule.id == appID)
            return &rule;
    return nullptr;
}

bool isCandidate(const RelocationRule& rule, const QString& source, const QString& home)
{
    const QStringList paths = rule.candidatePaths(home);
    return std::any_of(paths.begin(), paths.end(), [&](const QString& path) { return standardized(path) == source; });
}

QString appName(const QString& appID)
{
    const RelocationRule* rule = catalogueApp(appID);
    return rule ? directText(rule->nameKey) : appID;
}

std::unexpected<RelocationError> journalFailure(const QString& why)
{
    return failure(Kind::journalFailed, why);
}

// The journal of one migration or rollback; without a journal every step succeeds and nothing is kept.
class Journal {
public:
    Journal(RelocationJournal* journal, RelocationJournalEntry entry) : journal_(journal), entry_(std::move(entry)) {}
    RelocationJournalEntry& entry() { return entry_; }
    std::expected<void, QString> write(const RecordChange& change = {})
    {
        return journal_ ? journal_->write(entry_, change) : std::expected<void, QString>{};
    }
    // The work is over and nothing of it is left: the entry goes. A failure leaves it for the next load,
    // whose recovery finds nothing to do.
    void close()
    {
        if (journal_)
            journal_->erase(entry_.id);
    }

private:
    RelocationJournal* journal_;
    RelocationJournalEntry entry_;
};

// Who besides the app has the folder in use, if anyone.
std::optional<QString> folderUserName(const FolderUsers& users, const QString& folder)
{
    const auto found = users.processesUsing(folder);
    if (found.isEmpty())
        return std::nullopt;
    return found.first().name;
}

RelocationError keptInTwoPlaces(int error, const QString& target, const QString& setAside)
{
    RelocationError e =
        RelocationError::of(Kind::linkFailed, fileErrorDescription(error) + u'\n' + target + u'\n' + setAside);
    e.keptPaths = {target, setAside};
    return e;
}

}  // namespace

QString relocationPhaseName(RelocationPhase phase)
{
    switch (phase) {
    case RelocationPhase::copying: return QStringLiteral("copying");
    case RelocationPhase::verifying: return QStringLiteral("verifying");
    case RelocationPhase::linking: return QStringLiteral("linking");
    case RelocationPhase::cleaningUp: return QStringLiteral("cleaningUp");
    }
    return {};
}

QString RelocationError::descriptionKey() const
{
    switch (kind) {
    case Kind::appRunning: return QStringLiteral("error.relocation.appRunning");
    case Kind::insufficientSpace: return QStringLiteral("error.relocation.insufficientSpace");
    case Kind::copyFailed: return QStringLiteral("error.relocation.copyFailed");
    case Kind::verificationFailed: return QStringLiteral("error.relocation.verifyFailed");
    case Kind::linkFailed: return QStringLiteral("error.relocation.linkFailed");
    case Kind::badDestination: return QStringLiteral("error.relocation.badDestination");
    case Kind::sameVolume: return QStringLiteral("error.relocation.sameVolume");
    case Kind::pathOverlap: return QStringLiteral("error.relocation.pathOverlap");
    case Kind::cancelled: return QStringLiteral("error.relocation.cancelled");
    case Kind::sourceMissing: return QStringLiteral("error.relocation.sourceMissing");
    case Kind::alreadyMigrated: return QStringLiteral("error.relocation.alreadyMigrated");
    case Kind::targetExists: return QStringLiteral("error.relocation.targetExists");
    case Kind::targetMissing: return QStringLiteral("error.relocation.targetMissing");
    case Kind::sourceIsRealDirectory: return QStringLiteral("error.relocation.sourceIsRealDirectory");
    case Kind::sourceHoldsMount: return QStringLiteral("error.relocation.sourceHoldsMount");
    case Kind::folderInUse: return QStringLiteral("error.relocation.folderInUse");
    case Kind::journalFailed: return QStringLiteral("error.relocation.journalFailed");
    }
    return {};
}

QString RelocationError::errorDescription() const
{
    const QString format = directText(descriptionKey());
    switch (kind) {
    case Kind::insufficientSpace:
        return formatLocalized(format,
                               {SizeAccountant::format(needed).text(), SizeAccountant::format(available).text()});
    case Kind::appRunning:
    case Kind::copyFailed:
    case Kind::verificationFailed:
    case Kind::linkFailed:
    case Kind::sourceHoldsMount:
    case Kind::folderInUse:
    case Kind::journalFailed: return formatLocalized(format, {text});
    default: return format;
    }
}

namespace RelocationEngine {

bool isCatalogueSource(const QString& appID, const QString& sourcePath, const QString& home)
{
    const RelocationRule* rule = catalogueApp(appID);
    return rule && sourcePath.startsWith(u'/') && isCandidate(*rule, standardized(sourcePath), home);
}

std::optional<QString> checkedTarget(const RelocationRecord& record, const MountInfo& mounts)
{
    if (!record.volumeUUID)
        return std::nullopt;
    const auto mount = VolumeInfo::mountURLForVolumeUUID(*record.volumeUUID, mounts);
    const auto target = targetURL(record, mounts);
    if (!mount || !target)
        return std::nullopt;
    QString path = *target;
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    if (standardized(path) != path || !path.startsWith(withSlash(*mount)))
        return std::nullopt;
    const QString tail = u'/' + migrationFolderName + u'/' + record.appID + u'/' + lastComponent(record.sourcePath);
    if (!path.endsWith(tail))
        return std::nullopt;
    if (resolved(path) != path)
        return std::nullopt;
    return path;
}

QString hiddenSibling(const QString& source, const char* tag, const QString& suffix)
{
    return parentOf(source) + QStringLiteral("/.") + lastComponent(source) + QLatin1String(tag) + suffix;
}

std::optional<QString> mountInside(const QString& folder, const MountInfo& mounts)
{
    const auto real = resolved(folder);
    if (!real)
        return std::nullopt;
    const QString prefix = withSlash(*real);
    std::optional<QString> found;
    for (const MountEntry& entry : mounts.mounts())
        if (entry.mountPoint.startsWith(prefix) && (!found || entry.mountPoint < *found))
            found = entry.mountPoint;
    return found;
}

std::optional<QByteArray> linkText(const QString& path)
{
    return readLink(path);
}

std::optional<FileIdentity> folderIdentity(const QString& path)
{
    const auto identity = fileIdentityOfPath(path);
    if (!identity || identity->type != S_IFDIR)
        return std::nullopt;
    return *identity;
}

std::optional<QString> resolvedPath(const QString& path)
{
    return resolved(path);
}

ItemKind pathKind(const QString& path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return ItemKind::missing;
    if (S_ISLNK(st.st_mode))
        return ItemKind::symlink;
    if (S_ISDIR(st.st_mode))
        return ItemKind::directory;
    if (S_ISREG(st.st_mode))
        return ItemKind::file;
    return ItemKind::other;
}

bool isAppRunning(const QStringList& bundleIDs, const RunningApps& apps)
{
    return apps.anyRunning(bundleIDs);
}

std::optional<QString> relativePath(const QString& path, const QString& mountPoint)
{
    const QString prefix = withSlash(mountPoint);
    if (!path.startsWith(prefix))
        return std::nullopt;
    return path.mid(prefix.size());
}

std::optional<QString> targetURL(const RelocationRecord& record, const MountInfo& mounts)
{
    if (!record.volumeUUID)
        return record.targetPath;
    const auto mount = VolumeInfo::mountURLForVolumeUUID(*record.volumeUUID, mounts);
    if (!mount)
        return std::nullopt;
    if (record.targetRelativePath && !record.targetRelativePath->isEmpty())
        return withSlash(*mount) + *record.targetRelativePath;
    return record.targetPath;
}

std::expected<void, RelocationError> copyTree(const QString& from, const QString& to, std::int64_t totalBytes,
                                              const std::function<bool()>& isCancelled,
                                              const RelocationProgress& progress, RelocationFileOps& ops,
                                              const std::function<double(double)>& scale)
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
        Fd source;
        Fd destination;
        struct stat st {};
        Folder(Fd s, Fd d, const struct stat& status) : source(std::move(s)), destination(std::move(d)), st(status) {}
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

    Fd rootSource(::open(QFile::encodeName(from).constData(), folderFlags));
    Fd rootDestination(::open(QFile::encodeName(to).constData(), folderFlags));
    if (!rootSource.valid())
        return failure(Kind::sourceMissing);
    if (!rootDestination.valid())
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

    std::vector<Frame> frames;
    const auto enter = [&](Fd source, Fd destination, const struct stat& st, QByteArray relative) {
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
                copyFile(frame.folder, name, relative);
                continue;
            }
            if (entry.type != DT_DIR && entry.type != DT_LNK && entry.type != DT_UNKNOWN)
                continue;
            struct stat st {};
            std::uint64_t mount = 0;
            // A folder is looked at once it is open, so what is entered is what was examined.
            Fd source;
            if (entry.type == DT_DIR)
                source = Fd(::openat(at, name.constData(), folderFlags));
            const bool openedFirst = source.valid();
            if (lstatWithMount(openedFirst ? source.get() : at, openedFirst ? "" : name.constData(), st, mount) != 0)
                continue;
            if (S_ISREG(st.st_mode)) {
                copyFile(frame.folder, name, relative);
            } else if (S_ISDIR(st.st_mode)) {
                if (onOtherMount(mount))
                    return std::unexpected(mountFailure(relative));
                if (frames.size() >= maxCopyDepth)
                    return fileFailure(Kind::copyFailed, ELOOP);
                if (const int error = ops.createFolderAt(frame.folder->destination.get(), name, 0700))
                    return fileFailure(Kind::copyFailed, error);
                Fd destination(::openat(frame.folder->destination.get(), name.constData(), folderFlags));
                if (!destination.valid())
                    return fileFailure(Kind::copyFailed, errno);
                if (!openedFirst) {
                    source = Fd(::openat(at, name.constData(), folderFlags));
                    if (!source.valid())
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
    if (!walked)
        stop = true;
    frames.clear();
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

std::expected<RelocationRecord, RelocationError> migrate(const RelocationRule& rule, const QString& dataURL,
                                                         const QString& destinationRoot, const QString& home,
                                                         const CancellationFlag& cancellation,
                                                         const RelocationProgress& progress,
                                                         const RelocationEnvironment& environment)
{
    RelocationFileOps& ops = *environment.fileOps;
    const MountInfo& mounts = *environment.mounts;
    const auto report = [&](RelocationPhase phase, double fraction) {
        if (progress)
            progress(phase, fraction);
    };
    const auto isCancelled = [&cancellation] { return cancellation.isCancelled(); };

    const QString source = standardized(dataURL);
    if (!source.startsWith(u'/') || !isCandidate(rule, source, home))
        return failure(Kind::sourceMissing);
    switch (pathKind(source)) {
    case ItemKind::directory: break;
    case ItemKind::symlink: return failure(Kind::alreadyMigrated);
    default: return failure(Kind::sourceMissing);
    }
    if (isAppRunning(rule.appIdentifiers(), *environment.runningApps))
        return failure(Kind::appRunning, directText(rule.nameKey));
    if (const auto user = folderUserName(*environment.folderUsers, source))
        return failure(Kind::folderInUse, *user);

    const auto destination = VolumeInfo::info(destinationRoot, mounts);
    if (!destination || !destination->uuid || destination->uuid->isEmpty() || !destination->isExternal ||
        !isRelocatableFileSystem(destination->fileSystem))
        return failure(Kind::badDestination);
    if (const auto sourceVolume = VolumeInfo::info(source, mounts);
        sourceVolume && sourceVolume->uuid && *sourceVolume->uuid == *destination->uuid)
        return failure(Kind::sameVolume);

    const auto realSource = resolved(source), realDestination = resolved(destinationRoot);
    if (!realSource || !realDestination)
        return failure(Kind::sourceMissing);
    if (*realSource == *realDestination || realDestination->startsWith(withSlash(*realSource)) ||
        realSource->startsWith(withSlash(*realDestination)))
        return failure(Kind::pathOverlap);
    // What is mounted inside is another folder's data: copying it would hand it over, removing the
    // original would delete it.
    if (const auto inner = mountInside(source, mounts))
        return failure(Kind::sourceHoldsMount, *inner);

    const std::int64_t allocated = SizeAccountant::measure(source).allocatedBytes;
    if (const std::int64_t needed = neededFor(allocated); destination->availableBytes < needed) {
        RelocationError e = RelocationError::of(Kind::insufficientSpace);
        e.needed = needed;
        e.available = destination->availableBytes;
        return std::unexpected(e);
    }

    const QString name = lastComponent(source);
    // Built on the resolved destination, so a folder chosen through a link still records its place on the volume.
    const QString migrationFolder = standardized(*realDestination + u'/' + migrationFolderName);
    const QString appFolder = migrationFolder + u'/' + rule.id;
    const QString target = appFolder + u'/' + name;
    if (pathKind(target) != ItemKind::missing)
        return failure(Kind::targetExists);
    const auto sourceIdentity = folderIdentity(source);
    if (!sourceIdentity)
        return failure(Kind::sourceMissing);

    // Every name the work may leave behind is drawn now and journalled before anything is made.
    const QString staging =
        migrationFolder + QStringLiteral("/.staging-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString stagingCopy = staging + u'/' + name;
    const QString suffix = freeSuffix([&](const QString& s) {
        return QStringList{hiddenSibling(source, ".hollisk-old-", s), hiddenSibling(source, ".hollisk-link-", s)};
    });
    const QString setAside = hiddenSibling(source, ".hollisk-old-", suffix);
    const QString newLink = hiddenSibling(source, ".hollisk-link-", suffix);

    RelocationRecord made;
    made.appID = rule.id;
    made.bundleIDs = rule.bundleIDs;
    made.sourcePath = source;
    made.targetPath = target;
    made.targetRelativePath = relativePath(target, destination->mountURL);
    made.volumeUUID = destination->uuid;
    made.volumeName = destination->name;
    RelocationJournalEntry intent = RelocationJournalEntry::begin(RelocationJournalEntry::Operation::migrate, made);
    intent.stagingPath = staging;
    intent.stagingRelativePath = relativePath(staging, destination->mountURL);
    intent.setAsidePath = setAside;
    intent.linkPath = newLink;
    intent.sourceIdentity = sourceIdentity;
    Journal journal(environment.journal.get(), intent);
    if (auto written = journal.write(); !written)
        return journalFailure(written.error());
    RelocationJournalEntry& entry = journal.entry();

    // An unplugged disk leaves its bare mount point behind: nothing is made there, and what the work left on
    // the disk stays journalled until the disk is back.
    const auto destinationIdentity = fileIdentityOfPath(*realDestination);
    const auto diskStillHere = [&] {
        const auto now = fileIdentityOfPath(*realDestination);
        return destinationIdentity && now && sameFile(*destinationIdentity, *now);
    };
    // Copy into a staging folder, make it durable, and prove it equal to the source.
    const auto dropStaging = [&] {
        return ops.removeTree(staging) == 0 || (pathKind(staging) == ItemKind::missing && diskStillHere());
    };
    const auto abandon = [&](RelocationError error) {
        if (dropStaging()) {
            journal.close();
        } else {
            entry.outcome = RelocationJournalEntry::Outcome::atHome;
            entry.step = RelocationJournalEntry::Step::cleaningUp;
            journal.write();
        }
        return std::unexpected(std::move(error));
    };
    if (const int error = ops.createFolders(stagingCopy))
        return abandon(RelocationError::of(Kind::copyFailed, fileErrorDescription(error)));
    entry.copyIdentity = folderIdentity(stagingCopy);
    entry.step = RelocationJournalEntry::Step::copying;
    if (auto written = journal.write(); !written)
        return abandon(RelocationError::of(Kind::journalFailed, written.error()));
    const std::int64_t total = std::max<std::int64_t>(allocated, 1);
    if (auto copied = copyTree(source, stagingCopy, total, isCancelled, progress, ops); !copied)
        return abandon(copied.error());
    if (cancellation.isCancelled())
        return abandon(RelocationError::of(Kind::cancelled));
    // Written to the disk before it is read back, so the verification reads the disk and not the cache.
    if (const int error = ops.syncFileSystem(stagingCopy))
        return abandon(RelocationError::of(Kind::copyFailed, fileErrorDescription(error)));
    const auto mismatch =
        DirectoryVerifier::verify(source, stagingCopy, isCancelled, [&](std::int64_t, std::int64_t bytes) {
            report(RelocationPhase::verifying, std::min(double(bytes) / double(total), 1.0));
        });
    if (mismatch)
        return abandon(RelocationError::of(Kind::verificationFailed, *mismatch));
    // No step is journalled for the verification: until the link stands, a recovery puts everything back
    // whatever the copy's state, and the link is put in place only after this point.

    // From here on nothing is interrupted: the swap runs to its end or is undone.
    report(RelocationPhase::linking, 0.0);
    if (!diskStillHere())
        return abandon(RelocationError::of(Kind::linkFailed, fileErrorDescription(ENODEV)));
    int error = ops.createFolders(appFolder);
    if (error == 0)
        error = ops.rename(stagingCopy, target);
    // What stands at the target is not ours unless the move put it there.
    if (error != 0)
        return abandon(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
    error = ops.syncFolder(appFolder);
    const auto targetIdentity = folderIdentity(target);
    dropStaging();
    const auto dropTarget = [&](RelocationError e) {
        if (ops.removeTree(target) == 0)
            return abandon(std::move(e));
        // Left on the disk (it went, or a file would not go): removed by the next load that reaches it.
        dropStaging();
        entry.outcome = RelocationJournalEntry::Outcome::atHome;
        entry.step = RelocationJournalEntry::Step::cleaningUp;
        journal.write();
        return std::unexpected(std::move(e));
    };
    if (error != 0)
        return dropTarget(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));

    // The app, or anything else, may have begun to use the folder while the copy ran.
    if (isAppRunning(rule.appIdentifiers(), *environment.runningApps))
        return dropTarget(RelocationError::of(Kind::appRunning, directText(rule.nameKey)));
    if (const auto user = folderUserName(*environment.folderUsers, source))
        return dropTarget(RelocationError::of(Kind::folderInUse, *user));
    if ((error = ops.rename(source, setAside)) != 0)
        return dropTarget(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
    const QString parent = parentOf(source);
    const QByteArray linkText = QFile::encodeName(target);
    const auto linkIsOurs = [&] { return pathKind(source) == ItemKind::symlink && readLink(source) == linkText; };
    // Puts the original back in place of the link; false when something else took its place meanwhile.
    const auto putBack = [&] {
        if (linkIsOurs())
            ops.removeTree(source);
        const bool back = ops.rename(setAside, source) == 0;
        ops.syncFolder(parent);
        return back;
    };
    bool linkMade = false;
    error = ops.makeLink(linkText, newLink);
    if (error == 0) {
        linkMade = true;
        error = ops.rename(newLink, source);
    }
    if (error == 0)
        ops.syncFolder(parent);
    if (error != 0) {
        if (linkMade)
            ops.removeTree(newLink);
        // The copy goes only once the original is back; otherwise both stay and the error says where.
        if (ops.rename(setAside, source) != 0) {
            journal.close();
            return std::unexpected(keptInTwoPlaces(error, target, setAside));
        }
        ops.syncFolder(parent);
        return dropTarget(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
    }

    report(RelocationPhase::cleaningUp, 0.5);
    // The original goes only while the copy is still where the link points: same folder, volume mounted.
    const auto mountNow = VolumeInfo::mountURLForVolumeUUID(*destination->uuid, mounts);
    const auto identityNow = folderIdentity(target);
    const bool inPlace = targetIdentity && identityNow && mountNow && *mountNow == destination->mountURL &&
                         sameFile(*targetIdentity, *identityNow);
    if (!inPlace) {
        if (!putBack()) {
            journal.close();
            return std::unexpected(keptInTwoPlaces(ENODEV, target, setAside));
        }
        // The copy on the detached disk goes when the disk is back.
        entry.outcome = RelocationJournalEntry::Outcome::atHome;
        entry.step = RelocationJournalEntry::Step::cleaningUp;
        journal.write();
        return fileFailure(Kind::linkFailed, ENODEV);
    }

    const RelocationRecord record = entry.record();
    // The record and the end of the swap are one write: a link is never in place unrecorded for good.
    entry.outcome = RelocationJournalEntry::Outcome::linked;
    entry.step = RelocationJournalEntry::Step::swapped;
    if (auto written = journal.write(RecordChange{record, std::nullopt}); !written) {
        if (!putBack()) {
            journal.close();
            return std::unexpected(keptInTwoPlaces(EIO, target, setAside));
        }
        return dropTarget(RelocationError::of(Kind::journalFailed, written.error()));
    }

    // What cannot be removed now stays journalled, and the next load removes it.
    if (ops.removeTree(setAside) == 0)
        journal.close();
    report(RelocationPhase::cleaningUp, 1.0);
    return record;
}

std::expected<void, RelocationError> restore(const RelocationRecord& record, const QString& home,
                                             const CancellationFlag& cancellation, const RelocationProgress& progress,
                                             const RelocationEnvironment& environment)
{
    RelocationFileOps& ops = *environment.fileOps;
    const auto report = [&](RelocationPhase phase, double fraction) {
        if (progress)
            progress(phase, fraction);
    };
    const auto isCancelled = [&cancellation] { return cancellation.isCancelled(); };

    if (isAppRunning(record.bundleIDs, *environment.runningApps))
        return failure(Kind::appRunning, appName(record.appID));
    const auto target = checkedTarget(record, *environment.mounts);
    if (!target || pathKind(*target) != ItemKind::directory)
        return failure(Kind::targetMissing);
    if (!isCatalogueSource(record.appID, record.sourcePath, home))
        return failure(Kind::sourceMissing);
    const QString source = standardized(record.sourcePath);
    if (pathKind(source) == ItemKind::directory)
        return failure(Kind::sourceIsRealDirectory);
    if (const auto user = folderUserName(*environment.folderUsers, *target))
        return failure(Kind::folderInUse, *user);
    if (const auto inner = mountInside(*target, *environment.mounts))
        return failure(Kind::sourceHoldsMount, *inner);

    const std::int64_t allocated = SizeAccountant::measure(*target).allocatedBytes;
    const std::int64_t needed = neededFor(allocated);
    const auto here = VolumeInfo::info(parentOf(source), *environment.mounts);
    const std::int64_t available = here ? here->availableBytes : 0;
    if (available < needed) {
        RelocationError e = RelocationError::of(Kind::insufficientSpace);
        e.needed = needed;
        e.available = available;
        return std::unexpected(e);
    }

    const QString restoreFolder = hiddenSibling(source, ".hollisk-restore-", freeSuffix([&](const QString& s) {
                                                    return QStringList{hiddenSibling(source, ".hollisk-restore-", s)};
                                                }));
    RelocationJournalEntry intent = RelocationJournalEntry::begin(RelocationJournalEntry::Operation::restore, record);
    intent.sourcePath = source;
    intent.restorePath = restoreFolder;
    Journal journal(environment.journal.get(), intent);
    if (auto written = journal.write(); !written)
        return journalFailure(written.error());
    RelocationJournalEntry& entry = journal.entry();

    const auto abandon = [&](RelocationError error) {
        if (ops.removeTree(restoreFolder) == 0 || pathKind(restoreFolder) == ItemKind::missing) {
            journal.close();
        } else {
            // The relocation stays as recorded; what is left of the copy goes with the next load.
            entry.outcome = RelocationJournalEntry::Outcome::linked;
            entry.step = RelocationJournalEntry::Step::cleaningUp;
            journal.write();
        }
        return std::unexpected(std::move(error));
    };
    const std::int64_t total = std::max<std::int64_t>(allocated, 1);
    if (const int error = ops.createFolders(restoreFolder))
        return abandon(RelocationError::of(Kind::copyFailed, fileErrorDescription(error)));
    entry.copyIdentity = folderIdentity(restoreFolder);
    entry.step = RelocationJournalEntry::Step::copying;
    if (auto written = journal.write(); !written)
        return abandon(RelocationError::of(Kind::journalFailed, written.error()));
    if (auto copied =
            copyTree(*target, restoreFolder, total, isCancelled, progress, ops, [](double f) { return 0.9 * f; });
        !copied)
        return abandon(copied.error());
    // Durable before it is read back and before the external copy is removed.
    if (const int error = ops.syncFileSystem(restoreFolder))
        return abandon(RelocationError::of(Kind::copyFailed, fileErrorDescription(error)));
    const auto mismatch =
        DirectoryVerifier::verify(*target, restoreFolder, isCancelled, [&](std::int64_t, std::int64_t bytes) {
            report(RelocationPhase::verifying, 0.9 + 0.1 * std::min(double(bytes) / double(total), 1.0));
        });
    if (mismatch)
        return abandon(RelocationError::of(Kind::verificationFailed, *mismatch));
    entry.step = RelocationJournalEntry::Step::verified;
    if (auto written = journal.write(); !written)
        return abandon(RelocationError::of(Kind::journalFailed, written.error()));

    // Something may have begun to write into the external copy while it was read.
    if (isAppRunning(record.bundleIDs, *environment.runningApps))
        return abandon(RelocationError::of(Kind::appRunning, appName(record.appID)));
    if (const auto user = folderUserName(*environment.folderUsers, *target))
        return abandon(RelocationError::of(Kind::folderInUse, *user));

    const QString parent = parentOf(source);
    const QByteArray linkText = QFile::encodeName(*target);
    if (pathKind(source) == ItemKind::symlink)
        ops.removeTree(source);
    if (const int error = ops.rename(restoreFolder, source)) {
        ops.makeLink(linkText, source);
        ops.syncFolder(parent);
        return abandon(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
    }
    ops.syncFolder(parent);
    // The record goes in the same write that says the data is home again.
    entry.outcome = RelocationJournalEntry::Outcome::atHome;
    entry.step = RelocationJournalEntry::Step::swapped;
    if (auto written = journal.write(RecordChange{std::nullopt, source}); !written) {
        // Back as it was, so the recorded link stays true.
        if (ops.rename(source, restoreFolder) == 0 && ops.makeLink(linkText, source) == 0) {
            ops.syncFolder(parent);
            return abandon(RelocationError::of(Kind::journalFailed, written.error()));
        }
        // The data is home; the next load finishes the rollback from the journal.
        return failure(Kind::journalFailed, written.error());
    }

    report(RelocationPhase::cleaningUp, 0.5);
    const bool removed = ops.removeTree(*target) == 0;
    const QString appFolder = parentOf(*target);
    ops.removeEmptyFolder(appFolder);
    ops.removeEmptyFolder(parentOf(appFolder));
    // A copy that could not be removed now (the disk was unplugged) stays journalled for the next load.
    if (removed)
        journal.close();
    report(RelocationPhase::cleaningUp, 1.0);
    return {};
}

std::expected<RelocationRecord, RelocationError> repair(const RelocationRecord& record, const QString& home,
                                                        const RelocationEnvironment& environment)
{
    RelocationFileOps& ops = *environment.fileOps;
    const auto target = checkedTarget(record, *environment.mounts);
    if (!target || pathKind(*target) != ItemKind::directory)
        return failure(Kind::targetMissing);
    if (!isCatalogueSource(record.appID, record.sourcePath, home))
        return failure(Kind::sourceMissing);
    const QString source = standardized(record.sourcePath);
    switch (pathKind(source)) {
    case ItemKind::symlink: ops.removeTree(source); break;
    case ItemKind::directory: return failure(Kind::sourceIsRealDirectory);
    default: break;
    }
    if (const int error = ops.makeLink(QFile::encodeName(*target), source))
        return fileFailure(Kind::linkFailed, error);
    RelocationRecord repaired = record;
    repaired.state = RelocationRecord::State::pendingVerification;
    return repaired;
}

RelocationHealth health(const RelocationRecord& record, const RelocationEnvironment& environment)
{
    using H = RelocationHealth::Kind;
    const auto target = targetURL(record, *environment.mounts);
    if (!target)
        return RelocationHealth::of(H::volumeMissing,
                                    record.volumeName.value_or(record.volumeUUID.value_or(QString())));
    if (pathKind(*target) != ItemKind::directory)
        return RelocationHealth::of(H::targetMissing);
    switch (pathKind(record.sourcePath)) {
    case ItemKind::directory: return RelocationHealth::of(H::linkMissing);
    case ItemKind::missing: return RelocationHealth::of(H::sourceMissing);
    case ItemKind::file:
    case ItemKind::other: return RelocationHealth::of(H::linkBroken);
    case ItemKind::symlink: break;
    }
    const auto text = readLink(record.sourcePath);
    if (!text)
        return RelocationHealth::of(H::linkBroken);
    return RelocationHealth::of(standardized(QFile::decodeName(*text)) == standardized(*target) ? H::ok
                                                                                                : H::linkBroken);
}

}  // namespace RelocationEngine
}  // namespace tarnwick
