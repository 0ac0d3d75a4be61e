#include "deepclean/TransferService.h"

#include "deepclean/TransferPlacements.h"

#include "core/CancellationFlag.h"
#include "cleanup/executor/CleanExecutor.h"
#include "core/LanguageStore.h"
#include "platform/home/AppPaths.h"
#include "platform/data/Crypto.h"
#include "platform/fs/FdIo.h"
#include "platform/fs/FileIdentity.h"
#include "platform/fs/FolderFd.h"
#include "platform/data/Format.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/NoReplaceMove.h"
#include "platform/fs/Recycler.h"
#include "platform/fs/TreeSafety.h"
#include "platform/fs/TreeWalk.h"
#include "platform/fs/UniqueFd.h"
#include "platform/fs/VolumeFormat.h"
#include "platform/system/Workers.h"
#include "scan/DiskSpace.h"
#include "scan/SizeAccountant.h"

#include <QFile>
#include <QRegularExpression>

#include <QUuid>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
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
    return CleanExecutor::failureText(
        reason, [](const QString& key) { return text(key); }, AppPaths::homeFolder());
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

// A name asked of the disk before a copy takes it: the prefix, 8 characters, "-" and the name.
const QString probePrefix = QStringLiteral(".tarnwick-name-");

bool isProbeName(const QByteArray& name)
{
    const QByteArray prefix = QFile::encodeName(probePrefix);
    return name.startsWith(prefix) && name.size() > prefix.size() + 9 && name[prefix.size() + 8] == '-';
}

// What disks answer when they refuse a name: exFAT's FUSE driver ENOENT, FAT's EPERM, NTFS's EINVAL.
bool refusesName(int error)
{
    return error == EINVAL || error == ENOENT || error == EPERM || error == EILSEQ;
}

// The names to try, in order, where the disk refused `name`: without the characters FAT refuses, then
// without any outside ASCII. Each differs from the one before.
QStringList namesForStrictDisks(const QString& name)
{
    QStringList names;
    for (const bool asciiOnly : {false, true})
        if (const QString strict = nameForStrictDisks(name, asciiOnly);
            strict != (names.isEmpty() ? name : names.last()))
            names << strict;
    return names;
}

// Whether the disk takes `name` in `folder`, asked with an empty hidden file named after it, made and removed
// again. The copy's own move is no place to learn it: FAT's FUSE driver loses a file renamed to a name it
// refuses. Returns 0, or the errno of the refusal.
int askName(int folder, const QString& name)
{
    const QByteArray probe =
        QFile::encodeName(probePrefix + QUuid::createUuid().toString(QUuid::Id128).left(8) + u'-' + name);
    if (probe.size() > NAME_MAX)
        return 0;  // too long to ask this way; the move itself answers
    const UniqueFd made(
        ::openat(folder, probe.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made)
        return errno == EEXIST ? 0 : errno;
    ::unlinkat(folder, probe.constData(), 0);
    return 0;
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

// Removes the hidden copies earlier, killed runs left in the folder.
void removeStaleParts(int folder)
{
    std::vector<QByteArray> stale;
    forEachEntry(folder, [&](const QByteArray& name) {
        if (isPartName(name))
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
        } else if (S_ISREG(step->st.st_mode) && step->st.st_size == 0 && step->st.st_uid == ::geteuid() &&
                   isProbeName(step->name)) {
            ::unlinkat(step->dirFd, step->name.constData(), 0);  // a name a killed run was asking about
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

// Opens (creating when missing) the folder `part` below `parent`, never through a link. A name the disk
// refuses becomes the name file managers give it there, in `part`.
std::expected<UniqueFd, QString> openOrMakeFolder(int parent, QString& part, std::vector<Made>& made)
{
    // An existing folder is opened first: a mkdir that fails costs a FUSE disk a round trip of its own.
    const auto openFolder = [&](const QByteArray& name) {
        return UniqueFd(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    const auto opened = [&](const QByteArray& name, bool created) -> std::expected<UniqueFd, QString> {
        UniqueFd fd = openFolder(name);
        if (!fd)
            return std::unexpected(systemError(errno == ELOOP ? ENOTDIR : errno));
        struct stat st;
        if (created && ::fstat(fd.get(), &st) == 0)
            made.push_back({parent, name, st.st_dev, st.st_ino, true});
        return fd;
    };
    QStringList names = {part};
    int firstError = 0;
    for (qsizetype i = 0; i < names.size(); ++i) {
        const QByteArray name = QFile::encodeName(names[i]);
        if (UniqueFd fd = openFolder(name)) {
            part = names[i];
            return fd;
        }
        if (errno == ENOENT && ::mkdirat(parent, name.constData(), 0755) == 0) {
            part = names[i];
            return opened(name, true);
        }
        const int error = errno;
        if (error == EEXIST) {  // made by someone else meanwhile, or not a folder
            part = names[i];
            return opened(name, false);
        }
        if (i == 0) {
            firstError = error == ELOOP ? ENOTDIR : error;  // a link where the folder should be
            // A name the disk refuses becomes the name file managers give it there.
            if (refusesName(error))
                names << namesForStrictDisks(part);
        }
    }
    return std::unexpected(systemError(firstError));
}

using SourceDigest = std::optional<std::expected<QString, QString>>;

// Whether `name` in `parent`, a regular file of `st`, holds the bytes of the source open at `in` (of `size`),
// read from the disk. None when the source cannot be read: the copy reports that error.
std::optional<bool> holdsSource(int parent, const QByteArray& name, const struct stat& st, int in, off_t size,
                                SourceDigest& sourceDigest)
{
    if (!S_ISREG(st.st_mode) || st.st_size != size)
        return false;
    const UniqueFd copy(::openat(parent, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!copy)
        return false;
    ::posix_fadvise(copy.get(), 0, 0, POSIX_FADV_DONTNEED);
    if (!sourceDigest)
        sourceDigest = hashFd(in);
    if (!*sourceDigest)
        return std::nullopt;
    const auto digest = hashFd(copy.get());
    return digest && *digest == **sourceDigest;
}

// The final name in the open folder `parent` under which a killed run left a finished copy of the source open
// at `in`: a regular file of its size whose content, read from the disk, is the source's. Empty when none.
// `differing`, when given, receives the first final name met of the source's size whose content is not its.
QString finishedCopyIn(int parent, const QString& fileName, int in, off_t size, SourceDigest& sourceDigest,
                       QString* differing = nullptr)
{
    for (int number = 1;; ++number) {
        const QByteArray name = QFile::encodeName(finalName(fileName, number));
        struct stat st;
        // Copies take the first free name, so none lies beyond it.
        if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return {};
        const auto holds = holdsSource(parent, name, st, in, size, sourceDigest);
        if (!holds)
            return {};
        if (*holds)
            return QFile::decodeName(name);
        if (differing && differing->isEmpty() && S_ISREG(st.st_mode) && st.st_size == size)
            *differing = QFile::decodeName(name);
    }
}

// Whether `name` is a day folder's: "yyyy-MM-dd".
bool isDayFolderName(const QByteArray& name)
{
    static const QRegularExpression day(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}$"));
    return day.match(QString::fromLatin1(name)).hasMatch();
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
    QString chosen;        // the finished copy a killed run left, else the final name once given
    QString differing;     // an earlier copy at a final name, of the source's size, whose content differs
    bool renamed = false;  // the disk refused the name of the file or of a folder on the way
    std::optional<int> dataSynced;  // the errno of the copy's data sync, where the writing thread made it
    // A copy an earlier run placed for this source, still its own and unchanged, that does not hold the
    // source's bytes: it goes to the Trash once the new copy is verified, which then takes its name.
    struct Damaged {
        QByteArray name;
        FileIdentity identity;
        PlacementRecord::Entry entry;
    };
    std::optional<Damaged> damaged;
    bool damagedTrashed = false;
    QString recorded;  // the copy's path in the destination's record, once noted there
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
    // The folders the file before went to, as asked and as the disk named them, held open.
    struct Chain {
        QStringList asked;
        QStringList parts;
        std::vector<UniqueFd> folders;
        bool renamed = false;
        // Each folder is still at its name in the one above (a failed file removes a folder it made).
        bool stillThere(int top) const
        {
            int parent = top;
            for (size_t i = 0; i < folders.size(); ++i) {
                struct stat named, held;
                if (::fstatat(parent, QFile::encodeName(parts[qsizetype(i)]).constData(), &named,
                              AT_SYMLINK_NOFOLLOW) != 0 ||
                    ::fstat(folders[i].get(), &held) != 0 || !sameObject(named, held))
                    return false;
                parent = folders[i].get();
            }
            return !folders.empty();
        }
    } lastChain{};
    std::set<std::pair<dev_t, ino_t>> swept{};  // folders whose stale hidden copies went
    QString format{};                           // the destination's, as blkid names it
    std::optional<qint64> largestFile{};
    NoReplaceRename rename = NoReplaceRename::unknown;  // final names are given one file at a time
    PlacementRecord* record = nullptr;                  // what runs placed on this destination
    // What the disk did not keep of a copy, said once for the run.
    std::atomic<bool> permissionsLost = false;
    std::atomic<bool> timesLost = false;
    // On a FUSE disk one process answers every call in turn, and each sync has it flush its whole device: a
    // folder sync made while the next copy is written flushes that copy's pages so far, and the copy's own
    // sync flushes again. There the writing thread makes its copy's data sync and the folder syncs asked for
    // while it wrote back to back, so one flush serves them all.
    bool gatherSyncs = false;
    struct FolderSync {
        int fd;
        int error = 0;
        bool done = false;
    };
    std::mutex syncs{};
    std::condition_variable synced{};
    bool copying = false;
    std::vector<FolderSync*> waitingSyncs{};

    // The copy's writes, and where syncs are gathered, its data sync and the folder syncs waiting for it.
    int writeCopy(FileJob& job);
    // A folder's sync: made now, or where syncs are gathered and a copy is being written, after it.
    int syncFolderOf(int fd);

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
    // The steps of `begin`. The source opened and checked, before anything is made for it.
    std::expected<void, TransferError> openSource(FileJob& job);
    // The job's folders below the destination: the damaged copy's, the file before's, or made now.
    std::expected<void, TransferError> openFolders(FileJob& job);
    // The file's name, or the one file managers give it where the disk refuses it.
    std::expected<void, TransferError> nameForDisk(FileJob& job);
    // The hidden copy created under a fresh name and locked, after the folder's sweep for killed runs.
    std::expected<void, TransferError> createHiddenCopy(FileJob& job);
    // The source's bytes into the hidden copy, with the permissions and times the disk keeps.
    std::expected<void, TransferError> writeHiddenCopy(FileJob& job);
    // Looks for the finished copy a killed run left in the day folders of other days, making nothing; when
    // found, the job takes that day's folders and the copy's name.
    bool finishedCopyOnAnotherDay(FileJob& job, off_t size, SourceDigest& digest);
    // Looks where the record says an earlier run placed this source's copy: a whole one there is the finished
    // copy; one provably that run's own that differs becomes the job's `damaged`, in whose folder the job
    // then writes. Making nothing.
    bool placedCopy(FileJob& job, off_t size, SourceDigest& digest);
    void trashDamaged(FileJob& job);
    void keepOnRecord(FileJob& job);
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
    if (auto opened = openSource(job); !opened)
        return opened;
    const off_t size = job.opened.st.st_size;

    std::lock_guard lock(layout);
    // A retry on another day finds the finished copy in the day folder of the run that made it.
    SourceDigest sourceDigest;
    if (placedCopy(job, size, sourceDigest))
        return {};
    if (!job.damaged && finishedCopyOnAnotherDay(job, size, sourceDigest))
        return {};
    if (auto folders = openFolders(job); !folders)
        return folders;
    if (auto named = nameForDisk(job); !named)
        return named;

    // A run killed after a copy took its final name and before its source went to the Trash left that copy
    // here: a file under a name a copy of it takes, equal to the source by size and then by content read from
    // the disk, is the finished copy, and only the source is left to move. It is not this run's to remove.
    if (const QString found =
            finishedCopyIn(job.parent, job.fileName, job.in.get(), size, sourceDigest, &job.differing);
        !found.isEmpty()) {
        job.chosen = found;
        return {};
    }

    if (auto created = createHiddenCopy(job); !created)
        return created;
    return writeHiddenCopy(job);
}

std::expected<void, TransferError> FileRun::openSource(FileJob& job)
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
    // A file grown since the scan is still refused before any byte of it is written.
    if (largestFile && before.st_size > *largestFile) {
        TransferError error = failure(Kind::copyFailed);
        error.detail = text(QStringLiteral("error.transfer.tooLargeForDisk"), {formatDisplayName(format), job.source});
        error.systemText = true;
        return std::unexpected(std::move(error));
    }
    const auto identity = fileIdentityOf(in);
    if (!identity)
        return std::unexpected(failure(Kind::copyFailed, systemError(identity.error())));
    job.opened.identity = *identity;
    // A file something is mounted over could not go to the Trash afterwards: it is not copied in vain.
    if (const auto concern = TreeSafety::checkPath(job.source, *MountInfo::system()); concern && *concern)
        return std::unexpected(failure(Kind::trashFailed, reasonText(RecycleError::refused(**concern))));
    return {};
}

std::expected<void, TransferError> FileRun::openFolders(FileJob& job)
{
    using Kind = TransferError::Kind;
    int parent = destinationFd;
    const QStringList asked = job.parts;
    if (job.damaged) {
        // The folders of the damaged copy, opened already.
    } else if (asked == lastChain.asked && lastChain.stillThere(destinationFd)) {
        // The folders of the file before, still where they were: a FUSE disk answers every look and open in
        // turn with the read-backs of earlier copies, so they are not opened again.
        for (const UniqueFd& folder : lastChain.folders)
            job.folders.emplace_back(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
        job.parts = lastChain.parts;
        job.renamed = lastChain.renamed;
    } else {
        for (qsizetype i = 0; i < job.parts.size(); ++i) {
            QString& part = job.parts[i];
            step("mkdir");
            auto folder = openOrMakeFolder(parent, part, job.made);
            if (!folder)
                return std::unexpected(failure(Kind::copyFailed, folder.error()));
            // The backup and date folders are this program's own names, not the user's.
            job.renamed = job.renamed || (i >= 2 && part != asked[i]);
            job.folders.push_back(std::move(*folder));
            parent = job.folders.back().get();
        }
        lastChain = {asked, job.parts, {}, job.renamed};
        for (const UniqueFd& folder : job.folders)
            lastChain.folders.emplace_back(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    }
    for (const UniqueFd& folder : job.folders)
        if (!folder)
            return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
    job.parent = job.folders.empty() ? destinationFd : job.folders.back().get();
    return {};
}

std::expected<void, TransferError> FileRun::nameForDisk(FileJob& job)
{
    const int parent = job.parent;
    // A name the disk refuses is copied under the one file managers give it, once the disk has said so.
    if (const QStringList strict = namesForStrictDisks(job.fileName); !strict.isEmpty()) {
        if (const int refused = askName(parent, job.fileName); refused != 0) {
            const auto taken =
                std::ranges::find_if(strict, [&](const QString& name) { return askName(parent, name) == 0; });
            if (!refusesName(refused) || taken == strict.end())
                return std::unexpected(failure(TransferError::Kind::copyFailed, systemError(refused)));
            job.fileName = *taken;
            job.renamed = true;
        }
    }
    return {};
}

std::expected<void, TransferError> FileRun::createHiddenCopy(FileJob& job)
{
    using Kind = TransferError::Kind;
    const int parent = job.parent;
    // Once a folder for the run: what killed runs left anywhere below the backup folder went at the start.
    if (struct stat folder; ::fstat(parent, &folder) == 0 && swept.insert({folder.st_dev, folder.st_ino}).second)
        removeStaleParts(parent);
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
    return {};
}

std::expected<void, TransferError> FileRun::writeHiddenCopy(FileJob& job)
{
    using Kind = TransferError::Kind;
    const struct stat& before = job.opened.st;
    step("write");
    if (const int error = writeCopy(job))
        return std::unexpected(failure(Kind::copyFailed, systemError(error)));
    if (options.afterCopy)
        options.afterCopy(job.source, job.out.get());
    // What the disk cannot keep (FAT and exFAT keep no permissions, FAT times to 2 s only) is no failure of
    // the copy: the copy keeps what the disk keeps, and the run says once what it did not.
    const auto cannotKeep = [](int error) {
        return error == EPERM || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL || error == EACCES;
    };
    const mode_t mode = before.st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (::fchmod(job.out.get(), mode) != 0 && !cannotKeep(errno))
        return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
    if (::futimens(job.out.get(), times) != 0 && !cannotKeep(errno))
        return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
    struct stat kept {};
    if (::fstat(job.out.get(), &kept) == 0) {
        if ((kept.st_mode & 07777) != mode)
            permissionsLost = true;
        // Sub-second times are rounded by most disks and by no user missed; whole seconds are a loss.
        if (kept.st_mtim.tv_sec != before.st_mtim.tv_sec)
            timesLost = true;
    }
    return {};
}

int FileRun::writeCopy(FileJob& job)
{
    if (!gatherSyncs)
        return FdIo::copyAll(job.in.get(), job.out.get());
    {
        std::lock_guard lock(syncs);
        copying = true;
    }
    const int error = FdIo::copyAll(job.in.get(), job.out.get());
    if (error == 0) {
        step("sync");
        job.dataSynced = ::fdatasync(job.out.get()) == 0 ? 0 : errno;
    }
    std::unique_lock lock(syncs);
    while (!waitingSyncs.empty()) {
        const std::vector<FolderSync*> batch = std::exchange(waitingSyncs, {});
        lock.unlock();
        for (FolderSync* folder : batch)
            folder->error = syncFolder(folder->fd);
        lock.lock();
        for (FolderSync* folder : batch)
            folder->done = true;
    }
    copying = false;
    lock.unlock();
    synced.notify_all();
    return error;
}

int FileRun::syncFolderOf(int fd)
{
    std::unique_lock lock(syncs);
    if (!gatherSyncs || !copying) {
        lock.unlock();
        return syncFolder(fd);
    }
    FolderSync folder{fd};
    waitingSyncs.push_back(&folder);
    synced.wait(lock, [&] { return folder.done; });
    return folder.error;
}

bool FileRun::placedCopy(FileJob& job, off_t size, SourceDigest& digest)
{
    if (!record || job.parts.at(0) != backupFolderName)
        return false;
    const auto entry = record->find(job.opened.identity, size);
    if (!entry)
        return false;
    QStringList parts = entry->path.split(u'/');
    const QByteArray name = QFile::encodeName(parts.takeLast());
    const int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::vector<UniqueFd> folders;
    folders.emplace_back(::openat(destinationFd, QFile::encodeName(backupFolderName).constData(), folderFlags));
    for (const QString& part : parts)
        if (folders.back())
            folders.emplace_back(::openat(folders.back().get(), QFile::encodeName(part).constData(), folderFlags));
    struct stat backup;
    // The copy's times as the driver has them, not as a FUSE kernel noted them: the record holds the driver's.
    const auto copy =
        folders.back() ? entryStatusAt(folders.back().get(), name.constData()) : std::unexpected(errno);
    if (!copy || ::fstat(folders.front().get(), &backup) != 0)
        return false;
    const struct stat& st = copy->st;
    const bool ours = record->provesOurs(*entry, st, backup.st_dev);
    const auto whole = holdsSource(folders.back().get(), name, st, job.in.get(), size, digest);
    const auto identity = fileIdentityAt(folders.back().get(), name.constData());
    if (!whole || (!*whole && (!ours || !identity)))
        return false;  // not there, or someone else's: the search by name decides
    job.parts = QStringList{backupFolderName} + parts;
    job.folders = std::move(folders);
    job.parent = job.folders.back().get();
    if (*whole) {
        job.chosen = QFile::decodeName(name);
        return true;
    }
    job.damaged = FileJob::Damaged{name, *identity, *entry};
    return false;
}

// The damaged copy goes only while it is still the one the record proves ours; the Trash checks its
// identity again at the move.
void FileRun::trashDamaged(FileJob& job)
{
    struct stat backup;
    const auto copy = entryStatusAt(job.parent, job.damaged->name.constData());
    if (!options.recycler || !copy || ::fstat(job.folders.front().get(), &backup) != 0 ||
        !record->provesOurs(job.damaged->entry, copy->st, backup.st_dev))
        return;
    step("trash");
    const QString path = destination + u'/' + job.parts.join(u'/') + u'/' + QFile::decodeName(job.damaged->name);
    job.damagedTrashed = options.recycler->trashIdentified(path, job.damaged->identity).has_value();
}

// Notes the copy this run placed, by its identity once named, before its source goes.
void FileRun::keepOnRecord(FileJob& job)
{
    if (!record || job.parts.at(0) != backupFolderName)
        return;
    // Closed first: ntfs-3g sets a file's change time anew when its last writer closes it. Its lock kept the
    // hidden name from a sweep, and the copy has its final name now.
    job.out.reset();
    // As the driver has it, which is what the next mount shows.
    const auto copy = entryStatusAt(job.parent, QFile::encodeName(job.chosen).constData());
    if (!copy)
        return;
    const struct stat& st = copy->st;
    step("record");
    const QString path = (job.parts.mid(1) << job.chosen).join(u'/');
    job.recorded = path;
    record->add({job.opened.identity, qint64(job.opened.st.st_size), path, std::uint64_t(st.st_ino),
                 FileStamp{std::int64_t(st.st_ctim.tv_sec), std::uint32_t(st.st_ctim.tv_nsec)}});
}

bool FileRun::finishedCopyOnAnotherDay(FileJob& job, off_t size, SourceDigest& digest)
{
    const int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd backup(::openat(destinationFd, QFile::encodeName(job.parts.at(0)).constData(), folderFlags));
    const auto days = backup ? FolderFd::readEntries(backup.get()) : std::nullopt;
    if (!days)
        return false;
    std::vector<QByteArray> names;
    for (const FolderFd::RawEntry& entry : *days)
        if (isDayFolderName(entry.name) && entry.name != QFile::encodeName(job.parts.at(1)))
            names.push_back(entry.name);
    // The latest day first: a retry comes soon after the run it follows.
    std::ranges::sort(names, std::greater<>());
    for (const QByteArray& day : names) {
        std::vector<UniqueFd> folders;
        folders.emplace_back(::dup(backup.get()));
        folders.emplace_back(::openat(backup.get(), day.constData(), folderFlags));
        for (qsizetype i = 2; i < job.parts.size() && folders.back(); ++i)
            folders.emplace_back(
                ::openat(folders.back().get(), QFile::encodeName(job.parts.at(i)).constData(), folderFlags));
        if (!folders.back())
            continue;
        const QString found = finishedCopyIn(folders.back().get(), job.fileName, job.in.get(), size, digest);
        if (digest && !*digest)
            return false;  // the copy reports the read error
        if (found.isEmpty())
            continue;
        job.parts[1] = QString::fromLatin1(day);
        job.folders = std::move(folders);
        job.parent = job.folders.back().get();
        job.chosen = found;
        return true;
    }
    return false;
}

std::expected<void, TransferError> FileRun::verify(FileJob& job)
{
    using Kind = TransferError::Kind;
    if (!job.out)
        return {};  // a finished copy, already proved equal
    const int out = job.out.get();
    // The read-back must come from the disk, not from the pages just written.
    if (!job.dataSynced) {
        step("sync");
        job.dataSynced = ::fdatasync(out) == 0 ? 0 : errno;
    }
    if (*job.dataSynced != 0)
        return std::unexpected(failure(Kind::copyFailed, systemError(*job.dataSynced)));
    // Read back through a descriptor of its own: a FUSE driver (fusefat) answers the writing one from what it
    // still holds, and zeros for a last partial cluster.
    const UniqueFd reader(
        ::openat(job.parent, job.partName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat written {
    }, reading{};
    if (!reader || ::fstat(out, &written) != 0 || ::fstat(reader.get(), &reading) != 0)
        return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
    if (!sameObject(written, reading))
        return std::unexpected(failure(Kind::verificationFailed, text(QStringLiteral("error.transfer.hashMismatch"))));
    ::posix_fadvise(reader.get(), 0, 0, POSIX_FADV_DONTNEED);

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
    const auto copyHash = hashFd(reader.get());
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
    if (job.out && job.damaged)
        trashDamaged(job);
    // The first free final name; anything at a name, a dangling link included, takes it.
    for (int number = 1; job.out && job.chosen.isEmpty(); ++number) {
        const QString chosen = finalName(job.fileName, number);
        const QByteArray name = QFile::encodeName(chosen);
        step("rename");
        struct stat copy {};
        if (::fstat(job.out.get(), &copy) != 0)
            return std::unexpected(failure(Kind::copyFailed, systemError(errno)));
        // Disks without a no-replace rename (FUSE) are given the name by a link or an exclusive reservation.
        if (const int error =
                moveWithoutReplacing(job.parent, job.partName.constData(), job.parent, name.constData(), copy, rename);
            error == 0) {
            job.made.back().name = name;
            job.chosen = chosen;
        } else if (error != EEXIST) {
            return std::unexpected(failure(Kind::copyFailed, systemError(error)));
        }
    }

    // The final name is on the disk before the source goes.
    step("sync");
    if (const int error = syncFolderOf(job.parent))
        return std::unexpected(failure(Kind::copyFailed, systemError(error)));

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
    if (job.out)
        keepOnRecord(job);
    step("trash");
    const auto trashed = options.recycler->trashOne(job.source);
    if (!trashed)
        return std::unexpected(failure(Kind::trashFailed, reasonText(trashed.error())));
    return copyPath;
}

void FileRun::discard(FileJob& job)
{
    std::lock_guard lock(layout);
    if (!job.recorded.isEmpty())
        record->drop(job.recorded);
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

// Files the destination's format cannot hold, each with its refusal.
std::map<QString, QString> tooLargeFor(const QList<LargeFileScanner::Item>& files, const QString& format,
                                       std::optional<qint64> largestFile)
{
    std::map<QString, QString> tooLarge;
    for (const auto& file : files)
        if (largestFile && file.logicalBytes > *largestFile)
            tooLarge[file.path] =
                text(QStringLiteral("error.transfer.tooLargeForDisk"), {formatDisplayName(format), file.path});
    return tooLarge;
}

// The refusal of the whole run when the destination lacks room for the files it can hold, plus 2 %.
std::optional<TransferError> lackOfRoom(const QList<LargeFileScanner::Item>& files,
                                        const std::map<QString, QString>& tooLarge, const QString& destination,
                                        const Options& options)
{
    qint64 total = 0;
    for (const auto& file : files)
        if (!tooLarge.contains(file.path))
            total += std::max<qint64>(file.logicalBytes, 0);
    const double need = double(total) * 1.02;
    std::optional<qint64> available;
    if (options.availableBytes) {
        available = options.availableBytes(destination);
    } else if (const auto space = DiskSpace::snapshot(destination)) {
        available = space->availableBytes;
    }
    if (!available || *available >= qint64(need))
        return std::nullopt;
    TransferError error = failure(TransferError::Kind::insufficientSpace);
    error.needed = qint64(need);
    error.available = *available;
    return error;
}

// The job of the file at `path`: its copy goes to "<backup folder>/<date>/<its path below home>" (a file
// outside the home by its name alone). None for a path with nothing to name the copy by.
std::shared_ptr<FileJob> jobFor(const QString& path, const QString& homePrefix, const QString& date)
{
    const QString relative = path.startsWith(homePrefix) ? path.mid(homePrefix.size()) : path.section(u'/', -1);
    auto job = std::make_shared<FileJob>();
    job->source = path;
    job->parts = relative.split(u'/', Qt::SkipEmptyParts);
    if (job->parts.isEmpty() || job->parts.contains(QStringLiteral(".")) || job->parts.contains(QStringLiteral("..")))
        return nullptr;
    job->fileName = job->parts.takeLast();
    job->parts.prepend(date);
    job->parts.prepend(backupFolderName);
    return job;
}

// What the outcome says of an earlier copy of a moved file. A differing copy stays unless it is provably one
// this program made (it may be the only one of an older content): the outcome names it, and says where the
// damaged one went.
QString noteFor(const FileJob& job)
{
    if (job.damagedTrashed)
        return text(QStringLiteral("transfer.damagedCopyTrashed"), {QFile::decodeName(job.damaged->name), job.chosen});
    if (!job.differing.isEmpty() || job.damaged)
        return text(QStringLiteral("transfer.differingCopy"),
                    {!job.differing.isEmpty() ? job.differing : QFile::decodeName(job.damaged->name), job.chosen});
    return {};
}

// What the disk did not keep of the copies, said once for the run; empty when it kept all.
QString diskNoteFor(const FileRun& run, const QString& format)
{
    if (!run.permissionsLost && !run.timesLost)
        return {};
    const QString what = text(!run.timesLost         ? QStringLiteral("transfer.notKept.permissions")
                              : !run.permissionsLost ? QStringLiteral("transfer.notKept.times")
                                                     : QStringLiteral("transfer.notKept.permissionsAndTimes"));
    return format.isEmpty() ? text(QStringLiteral("transfer.diskKeepsLessUnnamed"), {what})
                            : text(QStringLiteral("transfer.diskKeepsLess"), {formatDisplayName(format), what});
}

// The outcome of a run and the files under way. Files are begun in order, each waiting while as many as may
// be are under way or one still under way aims at its final name (so it meets that one's copy as a file
// after it would); they end (final name, source to the Trash) in the order they began.
struct Batch {
    const QList<LargeFileScanner::Item>& files;
    Outcome outcome{};
    std::mutex lock{};  // guards the outcome and the files under way
    std::condition_variable changed{};
    int inFlight = 0;
    qint64 started = 0, finished = 0;
    std::vector<QString> aims{};

    void fail(const QString& path, const QString& message)
    {
        std::lock_guard guard(lock);
        outcome.failures[path] = message;
    }
    void failAll(const TransferError& error, qsizetype from = 0)
    {
        const QString message = error.description();
        std::lock_guard guard(lock);
        for (qsizetype i = from; i < files.size(); ++i)
            outcome.failures[files[i].path] = message;
    }
    void cancel()
    {
        std::lock_guard guard(lock);
        outcome.cancelled = true;
    }
    void awaitRoomFor(const QString& aim)
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return inFlight < filesInFlight && std::ranges::find(aims, aim) == aims.end(); });
    }
    // Takes a begun file under way; its turn to end.
    qint64 admit(const QString& aim)
    {
        std::lock_guard guard(lock);
        ++inFlight;
        aims.push_back(aim);
        return started++;
    }
    void awaitTurn(qint64 turn)
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return finished == turn; });
    }
    // Writes the file's outcome and lets the next one end.
    void settle(const LargeFileScanner::Item& file, const QString& aim,
                const std::expected<QString, TransferError>& copy, FileJob& job)
    {
        const QString message = copy ? QString() : copy.error().description();
        const QString note = copy ? noteFor(job) : QString();
        const bool renamed = job.renamed;
        {
            FileJob done = std::move(job);
        }  // its descriptors, and the lock on its copy, go first
        {
            std::lock_guard guard(lock);
            if (copy) {
                outcome.moved[file.path] = *copy;
                if (!note.isEmpty())
                    outcome.notes[file.path] = note;
                if (renamed)
                    outcome.renamed[file.path] = *copy;
                outcome.movedBytes += std::max(file.sizeBytes, file.logicalBytes);
            } else {
                outcome.failures[file.path] = message;
            }
            ++finished;
            --inFlight;
            aims.erase(std::ranges::find(aims, aim));
        }
        changed.notify_all();
    }
    void awaitAll()
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return inFlight == 0; });
    }
};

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
    Batch batch{files};
    UniqueFd destinationFd(::open(QFile::encodeName(destination).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat opened;
    if (!destinationFd || ::fstat(destinationFd.get(), &opened) != 0) {
        batch.failAll(failure(TransferError::Kind::destinationUnavailable));
        return std::move(batch.outcome);
    }
    // What killed runs left goes first, so its room counts for this run too.
    removeLeftoverParts(destinationFd.get());

    // A file the disk cannot hold is refused before anything is copied, and needs no room.
    const QString format = volumeFormatOf(destinationFd.get());
    const std::optional<qint64> largestFile = largestFileOf(format);
    const std::map<QString, QString> tooLarge = tooLargeFor(files, format, largestFile);
    if (const auto lacking = lackOfRoom(files, tooLarge, destination, options)) {
        batch.failAll(*lacking);
        return std::move(batch.outcome);
    }
    if (options.afterSpaceCheck)
        options.afterSpaceCheck();

    const QString homePrefix = home.endsWith(u'/') ? home : home + u'/';
    FileRun run{options, destinationFd.get(), destination};
    PlacementRecord record(destination + u'/' + backupFolderName, keepsInodeNumbers(format));
    run.record = &record;
    run.format = format;
    run.largestFile = largestFile;
    run.gatherSyncs = servedByFuse(destinationFd.get());
    WorkGroup verifiers;
    const qsizetype n = files.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (cancellation.isCancelled()) {
            batch.cancel();
            break;
        }
        const auto& file = files[i];
        if (const auto refused = tooLarge.find(file.path); refused != tooLarge.end()) {
            batch.fail(file.path, refused->second);
            continue;
        }
        progress(file.path.section(u'/', -1), double(i) / double(n));
        if (options.beforeFile)
            options.beforeFile(int(i));
        // An unplugged disk leaves its empty mount point behind: the path must still lead to the
        // folder opened at the start.
        struct stat now;
        if (::stat(QFile::encodeName(destination).constData(), &now) != 0 || !sameObject(now, opened)) {
            batch.failAll(failure(TransferError::Kind::destinationUnavailable), i);
            break;
        }
        const QDateTime when = options.clock ? options.clock() : QDateTime::currentDateTime();
        const auto job = jobFor(file.path, homePrefix, when.toString(QStringLiteral("yyyy-MM-dd")));
        if (!job) {
            batch.fail(file.path, failure(TransferError::Kind::copyFailed, systemError(EINVAL)).description());
            continue;
        }
        const QString aim = job->parts.join(u'/') + u'/' + job->fileName;
        batch.awaitRoomFor(aim);
        if (const auto begun = run.begin(*job); !begun) {
            run.discard(*job);
            batch.fail(file.path, begun.error().description());
            continue;
        }
        const qint64 turn = batch.admit(aim);
        verifiers.start([&, job, aim, turn] {
            const auto verified = run.verify(*job);
            batch.awaitTurn(turn);
            const auto copy = verified ? run.finish(*job) : std::unexpected(verified.error());
            if (!copy)
                run.discard(*job);
            batch.settle(file, aim, copy, *job);
        });
    }
    batch.awaitAll();
    verifiers.wait();
    run.removeLeftovers();
    Outcome outcome = std::move(batch.outcome);
    if (!outcome.moved.empty())
        outcome.diskNote = diskNoteFor(run, format);
    progress(QString(), 1.0);
    return outcome;
}

}  // namespace tarnwick::TransferService
