#include "relocation/RelocationEngine.h"

#include "core/LanguageStore.h"
#include "platform/Format.h"
#include "relocation/DirectoryVerifier.h"
#include "relocation/VolumeInfo.h"
#include "scan/SizeAccountant.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace tarnwick {

using Kind = RelocationError::Kind;

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Each level of the copy holds two descriptors; deeper trees are refused rather than half copied.
constexpr size_t maxCopyDepth = 200;

QString directText(const QString& key) { return LanguageStore::shared().bundle().text(key); }

std::unexpected<RelocationError> failure(Kind kind, QString text = {}) {
    return std::unexpected(RelocationError::of(kind, std::move(text)));
}

std::unexpected<RelocationError> fileFailure(Kind kind, int error) {
    return failure(kind, fileErrorDescription(error));
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

QString standardized(const QString& path) { return QDir::cleanPath(path); }

QString lastComponent(const QString& path) { return QFileInfo(standardized(path)).fileName(); }

QString parentOf(const QString& path) { return QFileInfo(standardized(path)).path(); }

QString withSlash(const QString& path) { return path.endsWith(u'/') ? path : path + u'/'; }

std::optional<QString> resolved(const QString& path) {
    char buffer[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buffer)) return std::nullopt;
    return QFile::decodeName(buffer);
}

std::int64_t neededFor(std::int64_t allocated) { return std::int64_t(double(allocated) * 1.05) + 1; }

// Eight hex digits, redrawn until every name built from it is free (a dangling link counts as taken).
QString freeSuffix(const std::function<QStringList(const QString&)>& namesFor) {
    QString suffix;
    for (int attempt = 0; attempt < 32; ++attempt) {
        suffix = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
        const QStringList names = namesFor(suffix);
        if (std::all_of(names.begin(), names.end(),
                        [](const QString& p) { return RelocationEngine::pathKind(p) == RelocationEngine::ItemKind::missing; }))
            break;
    }
    return suffix;
}

QString hiddenSibling(const QString& source, const char* tag, const QString& suffix) {
    return parentOf(source) + QStringLiteral("/.") + lastComponent(source) + QLatin1String(tag) + suffix;
}

std::optional<QByteArray> readLinkAt(int dirFd, const char* name, const QString& path = {}) {
    QByteArray buffer(256, '\0');
    for (;;) {
        const ssize_t n = path.isEmpty() ? ::readlinkat(dirFd, name, buffer.data(), size_t(buffer.size()))
                                         : ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
        if (n < 0) return std::nullopt;
        if (n < buffer.size()) return buffer.left(n);
        if (buffer.size() > (1 << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<QByteArray> readLink(const QString& path) { return readLinkAt(AT_FDCWD, nullptr, path); }

// The names of an open folder, read whole before anything below it is touched.
std::optional<std::vector<QByteArray>> listNames(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::nullopt;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return std::nullopt;
    }
    ::rewinddir(dir);
    std::vector<QByteArray> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") names.push_back(name);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

// The permission, set-id and sticky bits of `mode`; a failure leaves the umask's bits.
void applyPermissions(mode_t mode, int fd) { ::fchmod(fd, mode & 07777); }

const RelocationRule* catalogueApp(const QString& appID) {
    for (const RelocationRule& rule : RelocationCatalog::apps())
        if (rule.id == appID) return &rule;
    return nullptr;
}

bool isCandidate(const RelocationRule& rule, const QString& source, const QString& home) {
    const QStringList paths = rule.candidatePaths(home);
    return std::any_of(paths.begin(), paths.end(), [&](const QString& path) { return standardized(path) == source; });
}

QString appName(const QString& appID) {
    const RelocationRule* rule = catalogueApp(appID);
    return rule ? directText(rule->nameKey) : appID;
}

// A record acts only on a catalogue folder of its own app below the home...
bool recordSourceIsOurs(const RelocationRecord& record, const QString& home) {
    const RelocationRule* rule = catalogueApp(record.appID);
    return rule && record.sourcePath.startsWith(u'/') && isCandidate(*rule, standardized(record.sourcePath), home);
}

// ...and on a target "<mount>/…/Hollisk 数据迁移/<appID>/<source name>" reached through no link.
std::optional<QString> recordTarget(const RelocationRecord& record, const MountInfo& mounts) {
    if (!record.volumeUUID) return std::nullopt;
    const auto mount = VolumeInfo::mountURLForVolumeUUID(*record.volumeUUID, mounts);
    const auto target = RelocationEngine::targetURL(record, mounts);
    if (!mount || !target) return std::nullopt;
    QString path = *target;
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    if (standardized(path) != path || !path.startsWith(withSlash(*mount))) return std::nullopt;
    const QString tail = u'/' + RelocationEngine::migrationFolderName + u'/' + record.appID + u'/' +
                         lastComponent(record.sourcePath);
    if (!path.endsWith(tail)) return std::nullopt;
    if (resolved(path) != path) return std::nullopt;
    return path;
}

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<Identity> folderIdentity(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

RelocationError keptInTwoPlaces(int error, const QString& target, const QString& setAside) {
    RelocationError e = RelocationError::of(Kind::linkFailed, fileErrorDescription(error) + u'\n' + target + u'\n' + setAside);
    e.keptPaths = {target, setAside};
    return e;
}

}  // namespace

QString relocationPhaseName(RelocationPhase phase) {
    switch (phase) {
    case RelocationPhase::copying: return QStringLiteral("copying");
    case RelocationPhase::verifying: return QStringLiteral("verifying");
    case RelocationPhase::linking: return QStringLiteral("linking");
    case RelocationPhase::cleaningUp: return QStringLiteral("cleaningUp");
    }
    return {};
}

QString RelocationError::descriptionKey() const {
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
    }
    return {};
}

QString RelocationError::errorDescription() const {
    const QString format = directText(descriptionKey());
    switch (kind) {
    case Kind::insufficientSpace:
        return formatLocalized(format, {SizeAccountant::format(needed).text(), SizeAccountant::format(available).text()});
    case Kind::appRunning:
    case Kind::copyFailed:
    case Kind::verificationFailed:
    case Kind::linkFailed: return formatLocalized(format, {text});
    default: return format;
    }
}

namespace RelocationEngine {

ItemKind pathKind(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return ItemKind::missing;
    if (S_ISLNK(st.st_mode)) return ItemKind::symlink;
    if (S_ISDIR(st.st_mode)) return ItemKind::directory;
    if (S_ISREG(st.st_mode)) return ItemKind::file;
    return ItemKind::other;
}

bool isAppRunning(const QStringList& bundleIDs, const RunningApps& apps) {
    return apps.anyRunning(bundleIDs);
}

std::optional<QString> relativePath(const QString& path, const QString& mountPoint) {
    const QString prefix = withSlash(mountPoint);
    if (!path.startsWith(prefix)) return std::nullopt;
    return path.mid(prefix.size());
}

std::optional<QString> targetURL(const RelocationRecord& record, const MountInfo& mounts) {
    if (!record.volumeUUID) return record.targetPath;
    const auto mount = VolumeInfo::mountURLForVolumeUUID(*record.volumeUUID, mounts);
    if (!mount) return std::nullopt;
    if (record.targetRelativePath && !record.targetRelativePath->isEmpty())
        return withSlash(*mount) + *record.targetRelativePath;
    return record.targetPath;
}

std::expected<void, RelocationError> copyTree(const QString& from, const QString& to, std::int64_t totalBytes,
                                              const std::function<bool()>& isCancelled,
                                              const RelocationProgress& progress, RelocationFileOps& ops,
                                              const std::function<double(double)>& scale) {
    const auto report = [&](double fraction) {
        if (progress) progress(RelocationPhase::copying, scale ? scale(fraction) : fraction);
    };
    std::int64_t copied = 0;
    struct stat rootStat {};
    if (::lstat(QFile::encodeName(from).constData(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode))
        return failure(Kind::sourceMissing);
    if (const int error = ops.createFolders(to)) return fileFailure(Kind::copyFailed, error);

    struct Frame {
        Fd source;
        Fd destination;
        struct stat st;
        std::vector<QByteArray> names;
        size_t next = 0;
    };
    std::vector<Frame> frames;
    // A folder keeps owner access while it is filled; its own mode and times come when it is finished, so a
    // read-only folder can still be copied.
    const auto enter = [&](Fd source, Fd destination, const struct stat& st) {
        Frame frame{std::move(source), std::move(destination), st, {}, 0};
        if (isCancelled()) return false;
        // A folder that cannot be listed is left empty; the verification then refuses the copy.
        if (auto names = listNames(frame.source.get())) frame.names = std::move(*names);
        frames.push_back(std::move(frame));
        return true;
    };
    Fd rootSource(::open(QFile::encodeName(from).constData(), folderFlags));
    Fd rootDestination(::open(QFile::encodeName(to).constData(), folderFlags));
    if (!rootSource.valid()) return failure(Kind::sourceMissing);
    if (!rootDestination.valid()) return fileFailure(Kind::copyFailed, errno);
    if (!enter(std::move(rootSource), std::move(rootDestination), rootStat)) return failure(Kind::cancelled);

    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == frame.names.size()) {
            applyPermissions(frame.st.st_mode, frame.destination.get());
            const struct timespec times[2] = {frame.st.st_atim, frame.st.st_mtim};
            ::futimens(frame.destination.get(), times);
            frames.pop_back();
            continue;
        }
        const QByteArray name = frame.names[frame.next++];
        if (isCancelled()) return failure(Kind::cancelled);
        struct stat st {};
        if (::fstatat(frame.source.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (frames.size() >= maxCopyDepth) return fileFailure(Kind::copyFailed, ELOOP);
            if (const int error = ops.createFolderAt(frame.destination.get(), name, 0700))
                return fileFailure(Kind::copyFailed, error);
            Fd destination(::openat(frame.destination.get(), name.constData(), folderFlags));
            if (!destination.valid()) return fileFailure(Kind::copyFailed, errno);
            Fd source(::openat(frame.source.get(), name.constData(), folderFlags));
            if (!source.valid()) continue;  // not listable: left empty, refused by the verification
            if (!enter(std::move(source), std::move(destination), st)) return failure(Kind::cancelled);
        } else if (S_ISLNK(st.st_mode)) {
            const auto text = readLinkAt(frame.source.get(), name.constData());
            if (!text) return fileFailure(Kind::copyFailed, errno ? errno : EIO);
            if (const int error = ops.makeLinkAt(*text, frame.destination.get(), name))
                return fileFailure(Kind::copyFailed, error);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::utimensat(frame.destination.get(), name.constData(), times, AT_SYMLINK_NOFOLLOW);
        } else if (S_ISREG(st.st_mode)) {
            if (const int error = ops.copyFileAt(frame.source.get(), name, st, frame.destination.get()))
                return fileFailure(Kind::copyFailed, error);
            copied += st.st_size;
            report(std::min(double(copied) / double(std::max<std::int64_t>(totalBytes, 1)), 1.0));
        }
        // Sockets, pipes and devices are not copied; the verification's counts then differ.
    }
    report(1.0);
    return {};
}

std::expected<RelocationRecord, RelocationError> migrate(const RelocationRule& rule, const QString& dataURL,
                                                         const QString& destinationRoot, const QString& home,
                                                         const CancellationFlag& cancellation,
                                                         const RelocationProgress& progress,
                                                         const RelocationEnvironment& environment) {
    RelocationFileOps& ops = *environment.fileOps;
    const MountInfo& mounts = *environment.mounts;
    const auto report = [&](RelocationPhase phase, double fraction) {
        if (progress) progress(phase, fraction);
    };
    const auto isCancelled = [&cancellation] { return cancellation.isCancelled(); };

    const QString source = standardized(dataURL);
    if (!source.startsWith(u'/') || !isCandidate(rule, source, home)) return failure(Kind::sourceMissing);
    switch (pathKind(source)) {
    case ItemKind::directory: break;
    case ItemKind::symlink: return failure(Kind::alreadyMigrated);
    default: return failure(Kind::sourceMissing);
    }
    if (isAppRunning(rule.appIdentifiers(), *environment.runningApps)) return failure(Kind::appRunning, directText(rule.nameKey));

    const auto destination = VolumeInfo::info(destinationRoot, mounts);
    if (!destination || !destination->uuid || destination->uuid->isEmpty() || !destination->isExternal ||
        !isRelocatableFileSystem(destination->fileSystem))
        return failure(Kind::badDestination);
    if (const auto sourceVolume = VolumeInfo::info(source, mounts); sourceVolume && sourceVolume->uuid &&
                                                                    *sourceVolume->uuid == *destination->uuid)
        return failure(Kind::sameVolume);

    const auto realSource = resolved(source), realDestination = resolved(destinationRoot);
    if (!realSource || !realDestination) return failure(Kind::sourceMissing);
    if (*realSource == *realDestination || realDestination->startsWith(withSlash(*realSource)) ||
        realSource->startsWith(withSlash(*realDestination)))
        return failure(Kind::pathOverlap);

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
    if (pathKind(target) != ItemKind::missing) return failure(Kind::targetExists);

    // Copy into a staging folder, make it durable, and prove it equal to the source.
    const QString staging =
        migrationFolder + QStringLiteral("/.staging-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString stagingCopy = staging + u'/' + name;
    const auto dropStaging = [&] { ops.removeTree(staging); };
    if (const int error = ops.createFolders(stagingCopy)) {
        dropStaging();
        return fileFailure(Kind::copyFailed, error);
    }
    const std::int64_t total = std::max<std::int64_t>(allocated, 1);
    if (auto copied = copyTree(source, stagingCopy, total, isCancelled, progress, ops); !copied) {
        dropStaging();
        return std::unexpected(copied.error());
    }
    if (cancellation.isCancelled()) {
        dropStaging();
        return failure(Kind::cancelled);
    }
    // Written to the disk before it is read back, so the verification reads the disk and not the cache.
    if (const int error = ops.syncFileSystem(stagingCopy)) {
        dropStaging();
        return fileFailure(Kind::copyFailed, error);
    }
    const auto mismatch = DirectoryVerifier::verify(source, stagingCopy, isCancelled, [&](std::int64_t, std::int64_t bytes) {
        report(RelocationPhase::verifying, std::min(double(bytes) / double(total), 1.0));
    });
    if (mismatch) {
        dropStaging();
        return failure(Kind::verificationFailed, *mismatch);
    }

    // From here on nothing is interrupted: the swap runs to its end or is undone.
    report(RelocationPhase::linking, 0.0);
    const QString suffix = freeSuffix([&](const QString& s) {
        return QStringList{hiddenSibling(source, ".hollisk-old-", s), hiddenSibling(source, ".hollisk-link-", s)};
    });
    const QString setAside = hiddenSibling(source, ".hollisk-old-", suffix);
    const QString newLink = hiddenSibling(source, ".hollisk-link-", suffix);

    int error = ops.createFolders(appFolder);
    if (error == 0) error = ops.rename(stagingCopy, target);
    if (error != 0) {
        dropStaging();
        return fileFailure(Kind::linkFailed, error);
    }
    const auto targetIdentity = folderIdentity(target);
    dropStaging();

    // The app may have been started while the copy ran.
    if (isAppRunning(rule.appIdentifiers(), *environment.runningApps)) {
        ops.removeTree(target);
        return failure(Kind::appRunning, directText(rule.nameKey));
    }
    if ((error = ops.rename(source, setAside)) != 0) {
        ops.removeTree(target);
        return fileFailure(Kind::linkFailed, error);
    }
    const QByteArray linkText = QFile::encodeName(target);
    bool linkMade = false;
    error = ops.makeLink(linkText, newLink);
    if (error == 0) {
        linkMade = true;
        error = ops.rename(newLink, source);
    }
    if (error != 0) {
        if (linkMade) ops.removeTree(newLink);
        // The copy goes only once the original is back; otherwise both stay and the error says where.
        if (ops.rename(setAside, source) != 0) return std::unexpected(keptInTwoPlaces(error, target, setAside));
        ops.removeTree(target);
        return fileFailure(Kind::linkFailed, error);
    }

    report(RelocationPhase::cleaningUp, 0.5);
    // The original goes only while the copy is still where the link points: same folder, volume mounted.
    const auto mountNow = VolumeInfo::mountURLForVolumeUUID(*destination->uuid, mounts);
    const auto identityNow = folderIdentity(target);
    const bool inPlace = targetIdentity && identityNow && mountNow && *mountNow == destination->mountURL &&
                         identityNow->device == targetIdentity->device && identityNow->inode == targetIdentity->inode;
    if (!inPlace) {
        if (pathKind(source) == ItemKind::symlink && readLink(source) == linkText) ops.removeTree(source);
        if (ops.rename(setAside, source) != 0) return std::unexpected(keptInTwoPlaces(ENODEV, target, setAside));
        return fileFailure(Kind::linkFailed, ENODEV);
    }
    ops.removeTree(setAside);
    report(RelocationPhase::cleaningUp, 1.0);

    RelocationRecord record;
    record.appID = rule.id;
    record.bundleIDs = rule.bundleIDs;
    record.sourcePath = source;
    record.targetPath = target;
    record.targetRelativePath = relativePath(target, destination->mountURL);
    record.volumeUUID = destination->uuid;
    record.volumeName = destination->name;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    record.createdAt = QDateTime::fromSecsSinceEpoch(now.toSecsSinceEpoch(), Qt::UTC);
    record.state = RelocationRecord::State::pendingVerification;
    return record;
}

std::expected<void, RelocationError> restore(const RelocationRecord& record, const QString& home,
                                             const CancellationFlag& cancellation, const RelocationProgress& progress,
                                             const RelocationEnvironment& environment) {
    RelocationFileOps& ops = *environment.fileOps;
    const auto report = [&](RelocationPhase phase, double fraction) {
        if (progress) progress(phase, fraction);
    };
    const auto isCancelled = [&cancellation] { return cancellation.isCancelled(); };

    if (isAppRunning(record.bundleIDs, *environment.runningApps)) return failure(Kind::appRunning, appName(record.appID));
    const auto target = recordTarget(record, *environment.mounts);
    if (!target || pathKind(*target) != ItemKind::directory) return failure(Kind::targetMissing);
    if (!recordSourceIsOurs(record, home)) return failure(Kind::sourceMissing);
    const QString source = standardized(record.sourcePath);
    if (pathKind(source) == ItemKind::directory) return failure(Kind::sourceIsRealDirectory);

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

    const QString restoreFolder = hiddenSibling(
        source, ".hollisk-restore-",
        freeSuffix([&](const QString& s) { return QStringList{hiddenSibling(source, ".hollisk-restore-", s)}; }));
    const auto dropRestore = [&] { ops.removeTree(restoreFolder); };
    const std::int64_t total = std::max<std::int64_t>(allocated, 1);
    if (const int error = ops.createFolders(restoreFolder)) {
        dropRestore();
        return fileFailure(Kind::copyFailed, error);
    }
    if (auto copied = copyTree(*target, restoreFolder, total, isCancelled, progress, ops,
                               [](double f) { return 0.9 * f; });
        !copied) {
        dropRestore();
        return std::unexpected(copied.error());
    }
    // Durable before it is read back and before the external copy is removed.
    if (const int error = ops.syncFileSystem(restoreFolder)) {
        dropRestore();
        return fileFailure(Kind::copyFailed, error);
    }
    const auto mismatch = DirectoryVerifier::verify(*target, restoreFolder, isCancelled, [&](std::int64_t, std::int64_t bytes) {
        report(RelocationPhase::verifying, 0.9 + 0.1 * std::min(double(bytes) / double(total), 1.0));
    });
    if (mismatch) {
        dropRestore();
        return failure(Kind::verificationFailed, *mismatch);
    }

    if (pathKind(source) == ItemKind::symlink) ops.removeTree(source);
    if (const int error = ops.rename(restoreFolder, source)) {
        ops.makeLink(QFile::encodeName(*target), source);
        dropRestore();
        return fileFailure(Kind::linkFailed, error);
    }

    report(RelocationPhase::cleaningUp, 0.5);
    ops.removeTree(*target);
    const QString appFolder = parentOf(*target);
    ops.removeEmptyFolder(appFolder);
    ops.removeEmptyFolder(parentOf(appFolder));
    report(RelocationPhase::cleaningUp, 1.0);
    return {};
}

std::expected<RelocationRecord, RelocationError> repair(const RelocationRecord& record, const QString& home,
                                                        const RelocationEnvironment& environment) {
    RelocationFileOps& ops = *environment.fileOps;
    const auto target = recordTarget(record, *environment.mounts);
    if (!target || pathKind(*target) != ItemKind::directory) return failure(Kind::targetMissing);
    if (!recordSourceIsOurs(record, home)) return failure(Kind::sourceMissing);
    const QString source = standardized(record.sourcePath);
    switch (pathKind(source)) {
    case ItemKind::symlink: ops.removeTree(source); break;
    case ItemKind::directory: return failure(Kind::sourceIsRealDirectory);
    default: break;
    }
    if (const int error = ops.makeLink(QFile::encodeName(*target), source)) return fileFailure(Kind::linkFailed, error);
    RelocationRecord repaired = record;
    repaired.state = RelocationRecord::State::pendingVerification;
    return repaired;
}

RelocationHealth health(const RelocationRecord& record, const RelocationEnvironment& environment) {
    using H = RelocationHealth::Kind;
    const auto target = targetURL(record, *environment.mounts);
    if (!target) return RelocationHealth::of(H::volumeMissing, record.volumeName.value_or(record.volumeUUID.value_or(QString())));
    if (pathKind(*target) != ItemKind::directory) return RelocationHealth::of(H::targetMissing);
    switch (pathKind(record.sourcePath)) {
    case ItemKind::directory: return RelocationHealth::of(H::linkMissing);
    case ItemKind::missing: return RelocationHealth::of(H::sourceMissing);
    case ItemKind::file:
    case ItemKind::other: return RelocationHealth::of(H::linkBroken);
    case ItemKind::symlink: break;
    }
    const auto text = readLink(record.sourcePath);
    if (!text) return RelocationHealth::of(H::linkBroken);
    return RelocationHealth::of(standardized(QFile::decodeName(*text)) == standardized(*target) ? H::ok : H::linkBroken);
}

}  // namespace RelocationEngine
}  // namespace tarnwick
