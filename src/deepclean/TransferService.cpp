#include "deepclean/TransferService.h"

#include "core/CancellationFlag.h"
#include "cleanup/executor/CleanExecutor.h"
#include "core/LanguageStore.h"
#include "platform/home/AppPaths.h"
#include "platform/data/Crypto.h"
#include "platform/fs/FdIo.h"
#include "platform/fs/FileIdentity.h"
#include "platform/data/Format.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/Recycler.h"
#include "platform/fs/TreeSafety.h"
#include "platform/fs/TreeWalk.h"
#include "platform/fs/UniqueFd.h"
#include "platform/system/Workers.h"
#include "scan/DiskSpace.h"
#include "scan/SizeAccountant.h"

#include <QFile>

#include <QUuid>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::TransferService {
namespace {

constexpr size_t chunkSize = 1'048'576;

QString text(const QString& key, const QVariantList& args = {})
{
    // The current table, taken atomically and held while it is read: the files' last steps run on threads
    // of their own, while the GUI thread may switch the language (the change token is the GUI thread's).
    const auto table = LanguageStore::shared().snapshot();
    return formatLocalized(table->text(key), args);
}

QString sizeText(qint64 bytes)
{
    return SizeAccountant::format(bytes).text();
}

// Why the Trash refused the original, in the UI language where it has words for it.
QString reasonText(const RecycleError& reason)
{
    return CleanExecutor::failureText(reason, [](const QString& key) { return text(key); }, AppPaths::homeFolder());
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

TransferError failure(TransferError::Kind kind, QString detail = {})
{
    return TransferError{kind, std::move(detail), 0, 0, false};
}

bool sameObject(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The source as it was opened: its identity (an inode number freed and handed to a new file is not the
// same file) and what a write changes.
struct SourceState {
    FileIdentity identity;
    struct stat st;
};

bool unchanged(const SourceState& then, const QString& path)
{
    const auto identity = fileIdentityOfPath(path);
    struct stat st;
    if (!identity || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    const struct stat& a = then.st;
    return sameFile(then.identity, *identity) && a.st_size == st.st_size && a.st_mtim.tv_sec == st.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == st.st_mtim.tv_nsec && a.st_ctim.tv_sec == st.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
}

// A copy is written under a hidden name of its own and takes its final name only once it is proved equal to
// its source, so no final name ever holds a partial copy. The name carries a digest of the final name, so
// what a killed run left for that file is found again.
const QString partPrefix = QStringLiteral(".tarnwick-part-");

QString partStem(const QString& fileName)
{
    return partPrefix + QString::fromLatin1(sha256(fileName.toUtf8()).toHex().left(16)) + u'-';
}

// Whether `name` is the shape of a hidden copy: the prefix, 16 hex digits, "-" and 8 more characters.
bool isPartName(const QByteArray& name)
{
    const QByteArray prefix = QFile::encodeName(partPrefix);
    if (!name.startsWith(prefix) || name.size() != prefix.size() + 16 + 1 + 8 || name[prefix.size() + 16] != '-')
        return false;
    for (qsizetype i = prefix.size(); i < prefix.size() + 16; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

// Removes a hidden copy that no run is writing: a run holds a lock on its copy until it is done with it, and
// a killed run's lock went with it. Only our own regular files go.
void removeStalePart(int folder, const QByteArray& name)
{
    const UniqueFd part(::openat(folder, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened, now;
    if (!part || ::fstat(part.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid())
        return;
    if (::flock(part.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    if (::fstatat(folder, name.constData(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(opened, now))
        ::unlinkat(folder, name.constData(), 0);
}

// Removes the hidden copies an earlier, killed run left for `fileName` in the folder.
void removeStaleParts(int folder, const QString& fileName)
{
    const QByteArray stem = QFile::encodeName(partStem(fileName));
    std::vector<QByteArray> stale;
    forEachEntry(folder, [&](const QByteArray& name) {
        if (name.startsWith(stem) && name.size() == stem.size() + 8)
            stale.push_back(name);
    });
    for (const QByteArray& name : stale)
        removeStalePart(folder, name);
}

// Removes every hidden copy that killed runs left below the destination's backup folder, so none waits there
// until its own file is sent again. Nothing on another file system is entered, and no link is followed.
void removeLeftoverParts(int destinationFd)
{
    TreeWalk walk(destinationFd, QFile::encodeName(backupFolderName));
    std::optional<dev_t> device;
    while (auto step = walk.next()) {
        if (step->kind == TreeWalk::Step::Kind::Aborted)
            break;
        if (step->kind != TreeWalk::Step::Kind::Entry || step->error != 0)
            continue;
        if (!device)
            device = step->st.st_dev;
        if (step->st.st_dev != *device)
            continue;
        if (S_ISDIR(step->st.st_mode)) {
            walk.descend();
        } else if (S_ISREG(step->st.st_mode) && isPartName(step->name)) {
            // The walk has read this folder's names already; removing one of them does not disturb it.
            removeStalePart(step->dirFd, step->name);
        }
    }
}

// The name a copy takes when `number` - 1 names before it are taken: "movie.mov", "movie 2.mov", "notes 3".
QString finalName(const QString& fileName, int number)
{
    if (number == 1)
        return fileName;
    const qsizetype dot = fileName.lastIndexOf(u'.');
    const QString base = dot > 0 ? fileName.left(dot) : fileName;
    const QString extension = dot > 0 ? fileName.mid(dot) : QString();
    return QStringLiteral("%1 %2%3").arg(base).arg(number).arg(extension);
}

std::expected<QString, QString> hashFd(int fd)
{
    std::vector<char> buffer(chunkSize);
    Sha256 digest;
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(systemError(errno));
        }
        if (n == 0)
            break;
        digest.update(buffer.data(), size_t(n));
        offset += n;
    }
    return QString::fromLatin1(digest.finish().toHex());
}

// Something this run made on the destination, removed again on failure only while its parent
// still holds that very object.
struct Made {
    int parentFd;
    QByteArray name;
    dev_t device;
    ino_t inode;
    bool folder;
};

// Opens (creating when missing) the folder `name` below `parent`, never through a link.
std::expected<UniqueFd, QString> openOrMakeFolder(int parent, const QByteArray& name, std::vector<Made>& made)
{
    bool created = false;
    if (::mkdirat(parent, name.constData(), 0755) == 0)
        created = true;
    else if (errno != EEXIST)
        return std::unexpected(systemError(errno));
    UniqueFd fd(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return std::unexpected(systemError(errno == ELOOP ? ENOTDIR : errno));
    if (created) {
        struct stat st;
        if (::fstat(fd.get(), &st) == 0)
            made.push_back({parent, name, st.st_dev, st.st_ino, true});
    }
    return fd;
}

// Files are copied one after another while the ones before them are synced, read back and verified on
// other threads; this many are under way at most, enough that the disk is written while earlier copies are
// read back, and their pages stay a small part of the cache.
constexpr int filesInFlight = 8;

// One file on its way: what its copy opened and made, held until its last step.
struct FileJob {
    QString source;
    QStringList parts;  // the folders below the destination
    QString fileName;
    UniqueFd in;
    SourceState opened;
    std::vector<UniqueFd> folders;
    int parent = -1;
    std::vector<Made> made;
    UniqueFd out;  // the hidden copy, when this run wrote one
    QByteArray partName;
    QString chosen;  // the finished copy a killed run left, else the final name once given
};

struct FileRun {
    const Options& options;
    int destinationFd;
    QString destination;
    std::mutex hooks{};
    // Folders are made and opened, and removed again, by one file at a time, so a folder a failed file
    // made is never taken from under a later file that opened it to write its copy there.
    std::mutex layout{};
    struct Leftover {
        UniqueFd parent;
        QByteArray name;
        dev_t device;
        ino_t inode;
    };
    std::vector<Leftover> leftovers{};  // folders of failed files that still held a later file's copy

    void step(const char* call)
    {
        if (!options.beforeStep)
            return;
        std::lock_guard lock(hooks);
        options.beforeStep(call);
    }

    // On the run's thread, in order: opens the source, makes the folders and writes the hidden copy, or
    // finds the finished copy a killed run left.
    std::expected<void, TransferError> begin(FileJob& job);
    // On a thread of its own: the copy synced, read back from the disk and proved equal to the source.
    std::expected<void, TransferError> verify(FileJob& job);
    // In order again: the final name, then the source to the Trash. Gives the copy's path.
    std::expected<QString, TransferError> finish(FileJob& job);
    // Removes what the failed file made.
    void discard(FileJob& job);
    void removeLeftovers();
};

std::expected<void, TransferError> FileRun::begin(FileJob& job)
{
    using Kind = TransferError::Kind;
    job.in.reset(::open(QFile::encodeName(job.source).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!job.in)
        return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
    const int in = job.in.get();
    struct stat& before = job.opened.st;
    if (::fstat(in, &before) != 0)
        return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
    if (!S_ISREG(before.st_mode))
        return std::unexpected(failure(Kind::copyFailed, systemError(EINVAL)));
    const auto identity = fileIdentityOf(in);
    if (!identity)
        return std::unexpected(failure(Kind::copyFailed, systemError(identity.error())));
    job.opened.identity = *identity;
    // A file something is mounted over could not go to the Trash afterwards: it is not copied in vain.
    if (const auto concern = TreeSafety::checkPath(job.source, *MountInfo::system()); concern && *concern)
        return std::unexpected(failure(Kind::trashFailed, reasonText(RecycleError::refused(**concern))));

    std::lock_guard lock(layout);
    int parent = destinationFd;
    for (const QString& part : job.parts) {
        step("mkdir");
        auto folder = openOrMakeFolder(parent, QFile::encodeName(part), job.made);
        if (!folder)
            return std::unexpected(failure(Kind::copyFailed, folder.error()));
        job.folders.push_back(std::move(*folder));
        parent = job.folders.back().get();
    }
    job.parent = parent;

    // A run killed after a copy took its final name and before its source went to the Trash left that copy
    // here: a file under a name a copy of it takes, equal to the source by size and then by content read from
    // the disk, is the finished copy, and only the source is left to move. It is not this run's to remove.
    std::optional<std::expected<QString, QString>> sourceDigest;
    for (int number = 1; job.chosen.isEmpty(); ++number) {
        const QByteArray name = QFile::encodeName(finalName(job.fileName, number));
        struct stat st;
        // Copies take the first free name, so none lies beyond it.
        if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            break;
        if (!S_ISREG(st.st_mode) || st.st_size != before.st_size)
            continue;
        const UniqueFd copy(::openat(parent, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!copy)
            continue;
        ::posix_fadvise(copy.get(), 0, 0, POSIX_FADV_DONTNEED);
        if (!sourceDigest)
            sourceDigest = hashFd(in);
        if (!*sourceDigest)
            break;  // the copy below reports the read error
        if (const auto digest = hashFd(copy.get()); digest && *digest == **sourceDigest)
            job.chosen = QFile::decodeName(name);
    }
    if (!job.chosen.isEmpty())
        return {};

    removeStaleParts(parent, job.fileName);
    for (int attempt = 0; attempt < 16 && !job.out; ++attempt) {
        step("create");
        job.partName = QFile::encodeName(partStem(job.fileName) +
                                         QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper());
        job.out.reset(
            ::openat(parent, job.partName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!job.out && errno != EEXIST)
            return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
        // Held while this run writes it, so a sweep for killed runs' leftovers passes it by; one that took the
        // new file between its creation and this lock is about to remove it: another name is drawn.
        if (job.out && ::flock(job.out.get(), LOCK_EX | LOCK_NB) != 0)
            job.out.reset();
    }
    if (!job.out)
        return std::unexpected(failure(Kind::copyFailed, systemError(EEXIST)));
    struct stat created;
    ::fstat(job.out.get(), &created);
    job.made.push_back({parent, job.partName, created.st_dev, created.st_ino, false});

    step("write");
    if (const int error = FdIo::copyAll(in, job.out.get()))
        return std::unexpected(failure(Kind::copyFailed, systemError(error)));
    if (options.afterCopy)
        options.afterCopy(job.source, job.out.get());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::fchmod(job.out.get(), before.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0 ||
        ::futimens(job.out.get(), times) != 0)
        return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
    return {};
}

std::expected<void, TransferError> FileRun::verify(FileJob& job)
{
    using Kind = TransferError::Kind;
    if (!job.out)
        return {};  // a finished copy, already proved equal
    const int out = job.out.get();
    // The read-back must come from the disk, not from the pages just written.
    step("sync");
    if (::fdatasync(out) != 0)
        return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
    ::posix_fadvise(out, 0, 0, POSIX_FADV_DONTNEED);

    struct stat copied;
    const qint64 copyLength = ::fstat(out, &copied) == 0 ? qint64(copied.st_size) : -1;
    struct stat now;
    const qint64 sourceLength =
        ::lstat(QFile::encodeName(job.source).constData(), &now) == 0 ? qint64(now.st_size) : -1;
    if (copyLength != sourceLength)
        return std::unexpected(
            failure(Kind::verificationFailed, QStringLiteral("%1 != %2").arg(sourceLength).arg(copyLength)));

    // The source and the copy are read at once, the source on a thread of the pool.
    std::expected<QString, QString> sourceHash;
    WorkGroup sourceReader;
    sourceReader.start([&] { sourceHash = hashFd(job.in.get()); });
    const auto copyHash = hashFd(out);
    sourceReader.wait();
    // The source's read error is the one reported when both fail.
    if (!sourceHash || !copyHash) {
        TransferError error = failure(Kind::copyFailed, !sourceHash ? sourceHash.error() : copyHash.error());
        error.systemText = true;
        return std::unexpected(std::move(error));
    }
    if (*sourceHash != *copyHash)
        return std::unexpected(failure(Kind::verificationFailed, text(QStringLiteral("error.transfer.hashMismatch"))));
    // A source written to while it was copied is not the file that was verified.
    if (!unchanged(job.opened, job.source))
        return std::unexpected(failure(Kind::verificationFailed, text(QStringLiteral("error.transfer.hashMismatch"))));
    return {};
}

std::expected<QString, TransferError> FileRun::finish(FileJob& job)
{
    using Kind = TransferError::Kind;
    // The first free final name; anything at a name, a dangling link included, takes it.
    for (int number = 1; job.out && job.chosen.isEmpty(); ++number) {
        const QString chosen = finalName(job.fileName, number);
        const QByteArray name = QFile::encodeName(chosen);
        step("rename");
        if (::renameat2(job.parent, job.partName.constData(), job.parent, name.constData(), RENAME_NOREPLACE) == 0) {
            job.made.back().name = name;
            job.chosen = chosen;
        } else if (errno != EEXIST) {
            return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
        }
    }

    // The final name is on the disk before the source goes.
    step("sync");
    if (::fsync(job.parent) != 0)
        return std::unexpected(failure(Kind::copyFailed, systemError(errno)));

    if (options.afterVerify)
        options.afterVerify(job.source);
    if (!unchanged(job.opened, job.source))
        return std::unexpected(failure(Kind::verificationFailed, text(QStringLiteral("error.transfer.hashMismatch"))));
    struct stat destinationNow, destinationOpened;
    if (::stat(QFile::encodeName(destination).constData(), &destinationNow) != 0 ||
        ::fstat(destinationFd, &destinationOpened) != 0 || !sameObject(destinationNow, destinationOpened))
        return std::unexpected(failure(Kind::destinationUnavailable));

    QString copyPath = destination;
    for (const QString& part : job.parts)
        copyPath += u'/' + part;
    copyPath += u'/' + job.chosen;

    if (!options.recycler)
        return std::unexpected(failure(Kind::trashFailed, QStringLiteral("no Trash available")));
    step("trash");
    const auto trashed = options.recycler->trashOne(job.source);
    if (!trashed)
        return std::unexpected(failure(Kind::trashFailed, reasonText(trashed.error())));
    return copyPath;
}

void FileRun::discard(FileJob& job)
{
    std::lock_guard lock(layout);
    for (auto it = job.made.rbegin(); it != job.made.rend(); ++it) {
        struct stat st;
        if (::fstatat(it->parentFd, it->name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (st.st_dev != it->device || st.st_ino != it->inode)
            continue;
        if (::unlinkat(it->parentFd, it->name.constData(), it->folder ? AT_REMOVEDIR : 0) == 0 || !it->folder)
            continue;
        // A folder still holding entries stays; it is tried again once the files after it are done.
        if (errno == ENOTEMPTY || errno == EEXIST)
            leftovers.push_back({UniqueFd(::fcntl(it->parentFd, F_DUPFD_CLOEXEC, 0)), it->name, it->device, it->inode});
    }
}

void FileRun::removeLeftovers()
{
    for (bool removed = true; removed;) {
        removed = false;
        for (Leftover& folder : leftovers) {
            struct stat st;
            if (!folder.parent ||
                ::fstatat(folder.parent.get(), folder.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                st.st_dev != folder.device || st.st_ino != folder.inode)
                continue;
            if (::unlinkat(folder.parent.get(), folder.name.constData(), AT_REMOVEDIR) == 0) {
                folder.parent.reset();
                removed = true;
            }
        }
    }
    leftovers.clear();
}

}  // namespace

QString TransferError::description() const
{
    if (systemText)
        return detail;
    switch (kind) {
    case Kind::insufficientSpace:
        return text(QStringLiteral("error.transfer.insufficientSpace"), {sizeText(needed), sizeText(available)});
    case Kind::copyFailed: return text(QStringLiteral("error.transfer.copyFailed"), {detail});
    case Kind::verificationFailed: return text(QStringLiteral("error.transfer.verificationFailed"), {detail});
    case Kind::trashFailed: return text(QStringLiteral("error.transfer.trashFailed"), {detail});
    case Kind::destinationUnavailable: return text(QStringLiteral("error.transfer.destinationUnavailable"));
    }
    return {};
}

std::expected<QString, QString> fileHash(const QString& path)
{
    UniqueFd fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return std::unexpected(systemError(errno));
    return hashFd(fd.get());
}

Outcome transfer(const QList<LargeFileScanner::Item>& files, const QString& destination, const QString& home,
                 const CancellationFlag& cancellation, const Progress& progress, const Options& options)
{
    Outcome outcome;
    std::mutex outcomeLock;  // also guards the files under way, below
    auto failAll = [&](const TransferError& error, qsizetype from = 0) {
        const QString message = error.description();
        std::lock_guard lock(outcomeLock);
        for (qsizetype i = from; i < files.size(); ++i)
            outcome.failures[files[i].path] = message;
    };

    UniqueFd destinationFd(::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat opened;
    if (!destinationFd || ::fstat(destinationFd.get(), &opened) != 0) {
        failAll(failure(TransferError::Kind::destinationUnavailable));
        return outcome;
    }
    // What killed runs left goes first, so its room counts for this run too.
    removeLeftoverParts(destinationFd.get());

    qint64 total = 0;
    for (const auto& file : files)
        total += std::max<qint64>(file.logicalBytes, 0);
    const double need = double(total) * 1.02;
    std::optional<qint64> available;
    if (options.availableBytes) {
        available = options.availableBytes(destination);
    } else if (const auto space = DiskSpace::snapshot(destination)) {
        available = space->availableBytes;
    }
    if (available && *available < qint64(need)) {
        TransferError error = failure(TransferError::Kind::insufficientSpace);
        error.needed = qint64(need);
        error.available = *available;
        failAll(error);
        return outcome;
    }
    if (options.afterSpaceCheck)
        options.afterSpaceCheck();

    const QString homePrefix = home.endsWith(u'/') ? home : home + u'/';
    FileRun run{options, destinationFd.get(), destination};
    // The files under way, and the final names they aim at: a file aimed at the name of one still under
    // way waits for it, so it meets that one's copy as a file after it would.
    int inFlight = 0;
    qint64 started = 0, finished = 0;
    std::vector<QString> aims;
    std::condition_variable changed;
    WorkGroup verifiers;
    const qsizetype n = files.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (cancellation.isCancelled()) {
            std::lock_guard lock(outcomeLock);
            outcome.cancelled = true;
            break;
        }
        const auto& file = files[i];
        progress(file.path.section(u'/', -1), double(i) / double(n));
        if (options.beforeFile)
            options.beforeFile(int(i));
        // An unplugged disk leaves its empty mount point behind: the path must still lead to the
        // folder opened at the start.
        struct stat now;
        if (::stat(QFile::encodeName(destination).constData(), &now) != 0 || !sameObject(now, opened)) {
            failAll(failure(TransferError::Kind::destinationUnavailable), i);
            break;
        }
        const QDateTime when = options.clock ? options.clock() : QDateTime::currentDateTime();
        const QString date = when.toString(QStringLiteral("yyyy-MM-dd"));
        const QString relative =
            file.path.startsWith(homePrefix) ? file.path.mid(homePrefix.size()) : file.path.section(u'/', -1);
        auto job = std::make_shared<FileJob>();
        job->source = file.path;
        job->parts = relative.split(u'/', Qt::SkipEmptyParts);
        if (job->parts.isEmpty() || job->parts.contains(QStringLiteral(".")) ||
            job->parts.contains(QStringLiteral(".."))) {
            std::lock_guard lock(outcomeLock);
            outcome.failures[file.path] = failure(TransferError::Kind::copyFailed, systemError(EINVAL)).description();
            continue;
        }
        job->fileName = job->parts.takeLast();
        job->parts.prepend(date);
        job->parts.prepend(backupFolderName);
        const QString aim = job->parts.join(u'/') + u'/' + job->fileName;
        {
            std::unique_lock lock(outcomeLock);
            changed.wait(lock, [&] { return inFlight < filesInFlight && std::ranges::find(aims, aim) == aims.end(); });
        }
        if (const auto begun = run.begin(*job); !begun) {
            run.discard(*job);
            std::lock_guard lock(outcomeLock);
            outcome.failures[file.path] = begun.error().description();
            continue;
        }
        {
            std::lock_guard lock(outcomeLock);
            ++inFlight;
            aims.push_back(aim);
        }
        verifiers.start([&, job, aim, turn = started++] {
            const auto verified = run.verify(*job);
            {
                std::unique_lock lock(outcomeLock);
                changed.wait(lock, [&] { return finished == turn; });
            }
            const auto copy = verified ? run.finish(*job) : std::unexpected(verified.error());
            if (!copy)
                run.discard(*job);
            const QString message = copy ? QString() : copy.error().description();
            { FileJob done = std::move(*job); }  // its descriptors, and the lock on its copy, go first
            {
                std::lock_guard lock(outcomeLock);
                if (copy) {
                    outcome.moved[file.path] = *copy;
                    outcome.movedBytes += std::max(file.sizeBytes, file.logicalBytes);
                } else {
                    outcome.failures[file.path] = message;
                }
                ++finished;
                --inFlight;
                aims.erase(std::ranges::find(aims, aim));
            }
            changed.notify_all();
        });
    }
    {
        std::unique_lock lock(outcomeLock);
        changed.wait(lock, [&] { return inFlight == 0; });
    }
    verifiers.wait();
    run.removeLeftovers();
    progress(QString(), 1.0);
    return outcome;
}

}  // namespace tarnwick::TransferService
