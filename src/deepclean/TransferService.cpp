#include "deepclean/TransferService.h"

#include "core/CancellationFlag.h"
#include "cleanup/executor/CleanExecutor.h"
#include "core/LanguageStore.h"
#include "platform/AppPaths.h"
#include "platform/Crypto.h"
#include "platform/FileIdentity.h"
#include "platform/Format.h"
#include "platform/MountInfo.h"
#include "platform/Recycler.h"
#include "platform/TreeSafety.h"
#include "platform/TreeWalk.h"
#include "platform/UniqueFd.h"
#include "scan/DiskSpace.h"
#include "scan/SizeAccountant.h"

#include <QFile>

#include <QUuid>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwick::TransferService {
namespace {

constexpr size_t chunkSize = 1'048'576;

QString text(const QString& key, const QVariantList& args = {})
{
    LanguageStore& language = LanguageStore::shared();
    (void)language.token();
    return formatLocalized(language.bundle().text(key), args);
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

void removeMade(const std::vector<Made>& made)
{
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        struct stat st;
        if (::fstatat(it->parentFd, it->name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (st.st_dev != it->device || st.st_ino != it->inode)
            continue;
        // A folder still holding someone else's entries stays.
        ::unlinkat(it->parentFd, it->name.constData(), it->folder ? AT_REMOVEDIR : 0);
    }
}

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

struct FileRun {
    const Options& options;
    int destinationFd;

    void step(const char* call) const
    {
        if (options.beforeStep)
            options.beforeStep(call);
    }

    std::expected<QString, TransferError> copyAndVerify(const QString& source, const QString& date,
                                                        const QString& relative, const QString& destination);
    // Writes the source under a hidden name in `parent`, proves it equal and gives it its final name, which it
    // returns. What it made is added to `made`.
    std::expected<QString, TransferError> writeVerifiedCopy(int in, const SourceState& opened, const QString& source,
                                                            const QString& fileName, int parent,
                                                            std::vector<Made>& made);
};

std::expected<QString, TransferError> FileRun::copyAndVerify(const QString& source, const QString& date,
                                                             const QString& relative, const QString& destination)
{
    using Kind = TransferError::Kind;
    UniqueFd in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in)
        return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
    SourceState opened;
    struct stat& before = opened.st;
    if (::fstat(in.get(), &before) != 0)
        return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
    if (!S_ISREG(before.st_mode))
        return std::unexpected(failure(Kind::copyFailed, systemError(EINVAL)));
    const auto identity = fileIdentityOf(in.get());
    if (!identity)
        return std::unexpected(failure(Kind::copyFailed, systemError(identity.error())));
    opened.identity = *identity;
    // A file something is mounted over could not go to the Trash afterwards: it is not copied in vain.
    if (const auto concern = TreeSafety::checkPath(source, *MountInfo::system()); concern && *concern)
        return std::unexpected(failure(Kind::trashFailed, reasonText(RecycleError::refused(**concern))));

    QStringList parts = relative.split(u'/', Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.contains(QStringLiteral(".")) || parts.contains(QStringLiteral("..")))
        return std::unexpected(failure(Kind::copyFailed, systemError(EINVAL)));
    const QString fileName = parts.takeLast();
    parts.prepend(date);
    parts.prepend(backupFolderName);

    std::vector<Made> made;
    std::vector<UniqueFd> folders;
    int parent = destinationFd;
    for (const QString& part : parts) {
        step("mkdir");
        auto folder = openOrMakeFolder(parent, QFile::encodeName(part), made);
        if (!folder) {
            removeMade(made);
            return std::unexpected(failure(Kind::copyFailed, folder.error()));
        }
        folders.push_back(std::move(*folder));
        parent = folders.back().get();
    }
    auto fail = [&](TransferError error) {
        removeMade(made);
        return std::unexpected(std::move(error));
    };

    // A run killed after a copy took its final name and before its source went to the Trash left that copy
    // here: a file under a name a copy of it takes, equal to the source by size and then by content read from
    // the disk, is the finished copy, and only the source is left to move. It is not this run's to remove.
    QString chosen;
    std::optional<std::expected<QString, QString>> sourceDigest;
    for (int number = 1; chosen.isEmpty(); ++number) {
        const QByteArray name = QFile::encodeName(finalName(fileName, number));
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
            sourceDigest = hashFd(in.get());
        if (!*sourceDigest)
            break;  // the copy below reports the read error
        if (const auto digest = hashFd(copy.get()); digest && *digest == **sourceDigest)
            chosen = QFile::decodeName(name);
    }
    if (chosen.isEmpty()) {
        auto written = writeVerifiedCopy(in.get(), opened, source, fileName, parent, made);
        if (!written)
            return fail(written.error());
        chosen = *written;
    }

    // The final name is on the disk before the source goes.
    step("sync");
    if (::fsync(parent) != 0)
        return fail(failure(Kind::copyFailed, systemError(errno)));

    if (options.afterVerify)
        options.afterVerify(source);
    if (!unchanged(opened, source))
        return fail(failure(Kind::verificationFailed, text(QStringLiteral("error.transfer.hashMismatch"))));
    struct stat destinationNow, destinationOpened;
    if (::stat(QFile::encodeName(destination).constData(), &destinationNow) != 0 ||
        ::fstat(destinationFd, &destinationOpened) != 0 || !sameObject(destinationNow, destinationOpened))
        return fail(failure(Kind::destinationUnavailable));

    QString copyPath = destination;
    for (const QString& part : parts)
        copyPath += u'/' + part;
    copyPath += u'/' + chosen;

    if (!options.recycler)
        return fail(failure(Kind::trashFailed, QStringLiteral("no Trash available")));
    step("trash");
    const auto trashed = options.recycler->trashOne(source);
    if (!trashed)
        return fail(failure(Kind::trashFailed, reasonText(trashed.error())));
    return copyPath;
}

std::expected<QString, TransferError> FileRun::writeVerifiedCopy(int in, const SourceState& opened,
                                                                 const QString& source, const QString& fileName,
                                                                 int parent, std::vector<Made>& made)
{
    using Kind = TransferError::Kind;
    const struct stat& before = opened.st;
    const auto fail = [](TransferError error) { return std::unexpected(std::move(error)); };
    removeStaleParts(parent, fileName);
    UniqueFd out;
    QByteArray partName;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        step("create");
        partName = QFile::encodeName(partStem(fileName) +
                                     QUuid::createUuid().toString(QUuid::WithoutBraces).left(8).toUpper());
        out.reset(::openat(parent, partName.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST)
            return fail(failure(Kind::copyFailed, systemError(errno)));
        // Held while this run writes it, so a sweep for killed runs' leftovers passes it by; one that took the
        // new file between its creation and this lock is about to remove it: another name is drawn.
        if (out && ::flock(out.get(), LOCK_EX | LOCK_NB) != 0)
            out.reset();
    }
    if (!out)
        return fail(failure(Kind::copyFailed, systemError(EEXIST)));
    struct stat created;
    ::fstat(out.get(), &created);
    made.push_back({parent, partName, created.st_dev, created.st_ino, false});

    std::vector<char> buffer(chunkSize);
    step("write");
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(failure(Kind::copyFailed, systemError(errno)));
        }
        if (n == 0)
            break;
        ssize_t written = 0;
        while (written < n) {
            const ssize_t w = ::write(out.get(), buffer.data() + written, size_t(n - written));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return fail(failure(Kind::copyFailed, systemError(errno)));
            }
            written += w;
        }
    }
    if (options.afterCopy)
        options.afterCopy(source, out.get());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::fchmod(out.get(), before.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID)) != 0 ||
        ::futimens(out.get(), times) != 0)
        return fail(failure(Kind::copyFailed, systemError(errno)));
    // The read-back must come from the disk, not from the pages just written.
    step("sync");
    if (::fdatasync(out.get()) != 0)
        return fail(failure(Kind::copyFailed, systemError(errno)));
    ::posix_fadvise(out.get(), 0, 0, POSIX_FADV_DONTNEED);

    struct stat copied;
    const qint64 copyLength = ::fstat(out.get(), &copied) == 0 ? qint64(copied.st_size) : -1;
    struct stat now;
    const qint64 sourceLength = ::lstat(QFile::encodeName(source).constData(), &now) == 0 ? qint64(now.st_size) : -1;
    if (copyLength != sourceLength)
        return fail(failure(Kind::verificationFailed, QStringLiteral("%1 != %2").arg(sourceLength).arg(copyLength)));

    std::expected<QString, QString> sourceHash;
    // A thread of its own, joined here, rather than a pool's: the transfer also runs in forked children (the
    // kill tests), and with the pool's threads such a child now and then hung in the allocator.
    std::thread sourceReader([&] { sourceHash = hashFd(in); });
    const auto copyHash = hashFd(out.get());
    sourceReader.join();
    // The source's read error is the one reported when both fail.
    if (!sourceHash || !copyHash) {
        TransferError error = failure(Kind::copyFailed, !sourceHash ? sourceHash.error() : copyHash.error());
        error.systemText = true;
        return fail(std::move(error));
    }
    if (*sourceHash != *copyHash)
        return fail(failure(Kind::verificationFailed, text(QStringLiteral("error.transfer.hashMismatch"))));
    // A source written to while it was copied is not the file that was verified.
    if (!unchanged(opened, source))
        return fail(failure(Kind::verificationFailed, text(QStringLiteral("error.transfer.hashMismatch"))));

    // The first free final name; anything at a name, a dangling link included, takes it.
    for (int number = 1;; ++number) {
        const QString chosen = finalName(fileName, number);
        const QByteArray name = QFile::encodeName(chosen);
        step("rename");
        if (::renameat2(parent, partName.constData(), parent, name.constData(), RENAME_NOREPLACE) == 0) {
            made.back().name = name;
            return chosen;
        }
        if (errno != EEXIST)
            return fail(failure(Kind::copyFailed, systemError(errno)));
    }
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
    auto failAll = [&](const TransferError& error, qsizetype from = 0) {
        const QString message = error.description();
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
    FileRun run{options, destinationFd.get()};
    const qsizetype n = files.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (cancellation.isCancelled()) {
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
        const auto copy = run.copyAndVerify(file.path, date, relative, destination);
        if (copy) {
            outcome.moved[file.path] = *copy;
            outcome.movedBytes += std::max(file.sizeBytes, file.logicalBytes);
        } else {
            outcome.failures[file.path] = copy.error().description();
        }
    }
    progress(QString(), 1.0);
    return outcome;
}

}  // namespace tarnwick::TransferService
