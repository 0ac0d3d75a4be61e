#include "cleanup/executor/CleanExecutor.h"

#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "platform/data/Format.h"
#include "platform/fs/FileIdentity.h"
#include "platform/fs/FolderFd.h"
#include "platform/data/Format.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/NativePath.h"
#include "platform/system/Workers.h"
#include "platform/fs/Trash.h"
#include "platform/fs/TreeWalk.h"
#include "platform/fs/UniqueFd.h"
#include "scan/SizeAccountant.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarnwick {
namespace {

const QString kFileChanged = QStringLiteral("clean.error.fileChanged");
const QString kTrashFolder = QStringLiteral("clean.error.trashFolder");
const QString kMountPoint = QStringLiteral("clean.error.mountPoint");
const QString kTrashUnusable = QStringLiteral("clean.error.trashUnusable");
const QString kHoldsMount = QStringLiteral("clean.error.mountInside");
const QString kHoldsMountPartly = QStringLiteral("clean.error.mountInsidePartly");
const QString kChangedPartly = QStringLiteral("clean.error.changedPartly");
const QString kUnreadableInside = QStringLiteral("clean.error.unreadableInside");
const QString kOthersInside = QStringLiteral("clean.error.othersInside");
const QString kNotAbsolute = QStringLiteral("clean.error.notAbsolute");

QString describe(int error)
{
    char buffer[256];
    return QString::fromLocal8Bit(::strerror_r(error, buffer, sizeof buffer));
}

QString standard(const QString& path)
{
    return QDir::cleanPath(path);
}

QString parentOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// What a path names now, seen from its folder.
struct Seen {
    std::optional<FileIdentity> identity;
    bool mountPoint = false;
};

// The folder the last look went through: a batch's files mostly share their folders. Each act opens its
// item's folder again, so the look only has to be right about the moment it was taken.
struct LookFolder {
    QByteArray path;
    UniqueFd fd;
    std::optional<std::uint64_t> mount;
};

Seen look(const QString& path, LookFolder& folder)
{
    Seen seen;
    const QString clean = standard(path);
    const QString name = clean.mid(clean.lastIndexOf(u'/') + 1);
    const auto nativeParent = nativePath(parentOf(clean));
    if (!clean.startsWith(u'/') || !nativeParent || name.isEmpty() || name == QLatin1String(".."))
        return seen;
    if (!folder.fd || folder.path != *nativeParent) {
        // A path-only descriptor: the folder need not be readable, only passable, as for lstat.
        folder.path = *nativeParent;
        folder.fd.reset(::open(nativeParent->constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const auto mount = folder.fd ? mountIdOf(folder.fd.get()) : std::unexpected(errno);
        folder.mount = mount ? std::optional(*mount) : std::nullopt;
    }
    if (!folder.fd)
        return seen;
    const QByteArray native = QFile::encodeName(name);
    const auto now = fileIdentityAndMountAt(folder.fd.get(), native.constData());
    if (!now)
        return seen;
    seen.identity = now->first;
    seen.mountPoint = now->second && folder.mount && *now->second != *folder.mount;
    return seen;
}

// `released`: the bytes a deletion outright set free, where known, instead of what the scan expected.
void count(CleanResult& result, const CleanExecutor::File& file, bool outright,
           std::optional<qint64> released = std::nullopt, bool cleaned = true)
{
    const qint64 bytes = released.value_or(file.reclaimableBytes);
    result.cleanedCount += cleaned ? 1 : 0;
    result.freedBytes += bytes;
    result.freedBytesByPath[file.path] += bytes;
    if (outright) {
        result.deletedOutrightCount += cleaned ? 1 : 0;
        result.deletedOutrightBytes += bytes;
    }
}

// What moving each file frees once its Trash is emptied: the scan's figure less the data other names keep
// (inside the selection it counts once; outside, not at all). Repeats and protected files stay 0.
QHash<QString, qint64> releasableByPath(const QList<CleanExecutor::File>& files)
{
    QList<const CleanExecutor::File*> counted;
    QStringList paths;
    for (const auto& file : files)
        if (file.reclaimableBytes > 0) {
            counted.append(&file);
            paths.append(file.path);
        }
    const QList<qint64> kept = SizeAccountant::keptByOtherNames(paths);
    QHash<QString, qint64> byPath;
    for (qsizetype i = 0; i < counted.size(); ++i)
        byPath.insert(paths[i], std::max<qint64>(0, counted[i]->reclaimableBytes - kept[i]));
    return byPath;
}

// The recycle call's one outcome, handed from whichever thread the completion comes on.
struct RecycleCompletionGate {
    std::mutex lock;
    std::condition_variable delivered;
    std::optional<QList<TrashRecycler::Outcome>> outcome;
};

}  // namespace

void CleanResult::merge(const CleanResult& other)
{
    freedBytes += other.freedBytes;
    cleanedCount += other.cleanedCount;
    deletedOutrightBytes += other.deletedOutrightBytes;
    deletedOutrightCount += other.deletedOutrightCount;
    for (auto it = other.freedBytesByPath.begin(); it != other.freedBytesByPath.end(); ++it)
        freedBytesByPath[it.key()] += it.value();
    for (auto it = other.failures.begin(); it != other.failures.end(); ++it)
        failures.insert(it.key(), it.value());
    for (auto it = other.trashedTo.begin(); it != other.trashedTo.end(); ++it)
        trashedTo.insert(it.key(), it.value());
    for (const QString& problem : other.trashProblems)
        if (!trashProblems.contains(problem))
            trashProblems.append(problem);
    notReached += other.notReached;
}

CleanExecutor::CleanExecutor() : CleanExecutor(Dependencies{}) {}

CleanExecutor::~CleanExecutor() = default;

void CleanExecutor::post(std::function<void()> job)
{
    worker_->post(std::move(job));
}

CleanExecutor::CleanExecutor(Dependencies dependencies)
    : deps_(std::move(dependencies)), worker_(std::make_unique<SerialQueue>())
{
    if (deps_.home.isEmpty())
        deps_.home = QDir::homePath();
    if (!deps_.recycle || !deps_.trashItem) {
        recycler_ = std::make_shared<TrashRecycler>(deps_.home, deps_.mounts);
        if (deps_.beforeEachRecycle || deps_.atStep)
            recycler_->setBeforeEachItem([before = deps_.beforeEachRecycle, step = deps_.atStep](const QString& path) {
                if (step)
                    step("look", path);
                if (before)
                    before(path);
            });
        if (const auto step = deps_.atStep) {
            recycler_->setBeforeMove([step](const QString& path) { step("record", path); });
            recycler_->setAfterMove([step](const QString& path) { step("moved", path); });
        }
        const auto item = [](const File& file) {
            return TrashRecycler::Item{file.path, file.fileIdentity.value_or(File::FileIdentity{}), file.isDirectory};
        };
        if (!deps_.recycle) {
            deps_.recycle = [recycler = recycler_, item](const QList<File>& files, RecycleCompletion done,
                                                         TrashRecycler::Stop stop) {
                QList<TrashRecycler::Item> items;
                for (const File& file : files)
                    items.append(item(file));
                recycler->recycleBatch(std::move(items), std::move(done), std::move(stop));
            };
        }
        if (!deps_.trashItem) {
            deps_.trashItem = [recycler = recycler_, item](const File& file) { return recycler->recycle(item(file)); };
        }
    }
}

QString CleanExecutor::text(const QString& key) const
{
    return deps_.localize ? deps_.localize(key) : LanguageStore::shared().localized(key);
}

QString CleanExecutor::failureText(const RecycleError& reason, CleanResult* result) const
{
    if (reason.isTrashProblem() && result) {
        // Every item bound for that Trash fails alike: what is wrong with it is said once.
        const QString problem =
            reason.code == RecycleError::Code::trashOutsideHome
                ? formatLocalized(text(QStringLiteral("clean.trash.outsideHome")), {reason.trash})
                : formatLocalized(text(QStringLiteral("clean.trash.unusable")), {reason.trash, reason.text});
        if (!result->trashProblems.contains(problem))
            result->trashProblems.append(problem);
    }
    return failureText(
        reason, [this](const QString& key) { return text(key); }, deps_.home);
}

QString CleanExecutor::failureText(const RecycleError& reason, const Localize& localize, const QString& home)
{
    const auto named = [&](const QString& key) {
        const QString base = standard(home);
        QString where = reason.where;
        if (!base.isEmpty() && base != u'/' && (where == base || where.startsWith(base + u'/')))
            where = u'~' + where.mid(base.size());
        return formatLocalized(localize(key), {where});
    };
    // The checks at the moment of the move or the removal say what the checks before it say.
    switch (reason.code) {
    // A removal that stopped part way says that the rest went.
    case RecycleError::Code::changed: return localize(reason.releasedBytes > 0 ? kChangedPartly : kFileChanged);
    case RecycleError::Code::mountPoint: return localize(kMountPoint);
    case RecycleError::Code::holdsMount: return localize(reason.releasedBytes > 0 ? kHoldsMountPartly : kHoldsMount);
    case RecycleError::Code::unreadable: return named(kUnreadableInside);
    case RecycleError::Code::othersEntry: return named(kOthersInside);
    // What is wrong with the Trash is said once, beside the list (the member failureText).
    case RecycleError::Code::trashOutsideHome:
    case RecycleError::Code::trashUnusable: return localize(kTrashUnusable);
    case RecycleError::Code::notReached:
    case RecycleError::Code::failed: break;
    }
    return reason.text;
}

bool CleanExecutor::liesDirectlyIn(const QString& path, const QString& folder)
{
    const QString item = standard(path);
    const QString trash = standard(folder);
    return item != trash && parentOf(item) == trash;
}

bool CleanExecutor::liesDirectlyInVolumeTrash(const QString& path)
{
    static const QRegularExpression shape(QStringLiteral("^(/.+)?/(\\.Trash-[0-9]+|\\.Trash/[0-9]+)/files$"));
    const QString item = standard(path);
    return item.startsWith(u'/') && shape.match(parentOf(item)).hasMatch();
}

QList<CleanExecutor::File> CleanExecutor::verifiedFiles(const QList<File>& files, CleanResult& result)
{
    QList<File> kept;
    LookFolder folder;
    for (const File& file : files) {
        if (file.isProtected)
            continue;
        // A relative path would be read against whatever folder this process is in, and its Trash record
        // could not name it: it is refused as such rather than as a file that changed.
        if (!file.path.startsWith(u'/')) {
            result.failures.insert(file.path, text(kNotAbsolute));
            continue;
        }
        const Seen now = file.fileIdentity ? look(file.path, folder) : Seen{};
        if (!now.identity || !sameFile(*file.fileIdentity, *now.identity)) {
            result.failures.insert(file.path, text(kFileChanged));
            continue;
        }
        // Neither moved nor emptied: what lies below belongs to the mounted file system.
        if (now.mountPoint) {
            result.failures.insert(file.path, text(kMountPoint));
            continue;
        }
        kept.append(file);
    }
    return kept;
}

CleanResult CleanExecutor::clean(const QList<File>& files, const QString& trashDirectory, const DeleteItem& deleteItem,
                                 std::shared_ptr<const CancellationFlag> cancelled)
{
    // Also when nothing is to move: a killed run's records in the user's Trash go at the next clean's start.
    if (recycler_)
        recycler_->sweepHomeTrashOnce();
    CleanResult result;
    const QList<File> kept = verifiedFiles(files, result);
    if (kept.isEmpty())
        return result;
    // The user's Trash, and the one below the home where the helper puts what it moves for the user when
    // the user's own is elsewhere: what lies in either is deleted, never recycled into it.
    QStringList trashes{standard(trashDirectory)};
    if (const QString helpers = standard(Trash::homeTrashFolder(deps_.home)); helpers != trashes.first())
        trashes.append(helpers);
    // A link on the way (~/.local/share in a dotfiles folder) gives the Trash another path in a rescan: the
    // folder an item lies in is told apart by identity too.
    std::vector<std::pair<dev_t, ino_t>> trashIds;
    for (const QString& t : trashes)
        if (struct stat st{}; ::stat(QFile::encodeName(t).constData(), &st) == 0 && S_ISDIR(st.st_mode))
            trashIds.emplace_back(st.st_dev, st.st_ino);
    QHash<QString, bool> folderIsTrash;
    const auto inTrash = [&](const QString& path) {
        if (std::any_of(trashes.begin(), trashes.end(), [&](const QString& t) { return liesDirectlyIn(path, t); }))
            return true;
        const QString folder = parentOf(path);
        if (const auto known = folderIsTrash.constFind(folder); known != folderIsTrash.constEnd())
            return known.value();
        struct stat st {};
        const bool trash =
            ::stat(QFile::encodeName(folder).constData(), &st) == 0 &&
            std::find(trashIds.begin(), trashIds.end(), std::pair{st.st_dev, st.st_ino}) != trashIds.end();
        folderIsTrash.insert(folder, trash);
        return trash;
    };
    const auto holdsTrash = [&](const QString& path) {
        return path == u'/' || std::any_of(trashes.begin(), trashes.end(), [&](const QString& t) {
                   const QString base = parentOf(t);
                   return path == t || path == base || base.startsWith(path + u'/') || parentOf(path) == base;
               });
    };
    QList<File> toRecycle;
    for (const File& file : kept) {
        const QString path = standard(file.path);
        if (inTrash(path) || liesDirectlyInVolumeTrash(path)) {
            if (const auto removed = deleteItem(file); removed) {
                count(result, file, true, *removed);
            } else {
                // What went before the removal stopped is gone all the same.
                if (removed.error().releasedBytes > 0)
                    count(result, file, true, removed.error().releasedBytes, false);
                result.failures.insert(file.path, failureText(removed.error()));
            }
        } else if (holdsTrash(path)) {
            // The Trash itself, its record folder, or a folder holding them would take the Trash with it.
            result.failures.insert(file.path, text(kTrashFolder));
        } else {
            toRecycle.append(file);
        }
    }
    if (!toRecycle.isEmpty())
        result.merge(trashWithRecycle(toRecycle, std::move(cancelled)));
    return result;
}

CleanResult CleanExecutor::trashWithRecycle(const QList<File>& files, std::shared_ptr<const CancellationFlag> cancelled)
{
    CleanResult result;
    const QHash<QString, qint64> releasable = releasableByPath(files);
    auto gate = std::make_shared<RecycleCompletionGate>();
    TrashRecycler::Stop stop;
    if (cancelled)
        stop = [cancelled] { return cancelled->isCancelled(); };
    deps_.recycle(
        files,
        [gate](QList<TrashRecycler::Outcome> outcomes) {
            std::lock_guard lock(gate->lock);
            if (!gate->outcome)
                gate->outcome = std::move(outcomes);
            gate->delivered.notify_all();
        },
        std::move(stop));
    // No time-out: this runs on the executor's worker, and the recycler answers once it has moved or
    // refused every file, or stopped for a cancel after the files it was moving.
    std::optional<QList<TrashRecycler::Outcome>> outcome;
    {
        std::unique_lock lock(gate->lock);
        gate->delivered.wait(lock, [&] { return gate->outcome.has_value(); });
        outcome = std::move(gate->outcome);
    }
    if (deps_.atStep)
        deps_.atStep("answered", {});
    for (qsizetype i = 0; i < files.size(); ++i) {
        const File& file = files[i];
        const bool answered = i < outcome->size();
        if (answered && (*outcome)[i].has_value()) {
            count(result, file, false, releasable.value(file.path, file.reclaimableBytes));
            result.trashedTo.insert(file.path, *(*outcome)[i]);
            continue;
        }
        if (answered && (*outcome)[i].error().code == RecycleError::Code::notReached) {
            result.notReached.append(file.path);
            continue;
        }
        // Only what the batch left behind is tried once more on its own; a Trash that could not be used
        // would fail it again, and after a cancel nothing new is begun.
        if (answered && ((*outcome)[i].error().isTrashProblem() || (cancelled && cancelled->isCancelled()))) {
            result.failures.insert(file.path, failureText((*outcome)[i].error(), &result));
            continue;
        }
        if (const auto moved = deps_.trashItem(file); moved) {
            count(result, file, false, releasable.value(file.path, file.reclaimableBytes));
            result.trashedTo.insert(file.path, *moved);
        } else {
            result.failures.insert(file.path, failureText(moved.error(), &result));
        }
    }
    return result;
}

CleanResult CleanExecutor::trashViaHelper(const QList<File>& files, HelperClient& client)
{
    CleanResult result;
    const QList<File> kept = verifiedFiles(files, result);
    const qsizetype step = qsizetype(std::max<std::size_t>(deps_.helperBatchSize, 1));
    for (qsizetype start = 0; start < kept.size(); start += step) {
        const QList<File> batch = kept.mid(start, step);
        QList<HelperTrashPayload> payloads;
        for (const File& file : batch)
            payloads.append(HelperTrashPayload::of(file.path, *file.fileIdentity));
        const auto reply = client.trash(payloads);
        for (const File& file : batch) {
            if (!reply)
                result.failures.insert(file.path, HelperClient::description(reply.error()));
            else if (const auto failed = reply->constFind(file.path); failed != reply->constEnd())
                result.failures.insert(file.path, failed.value());
            else
                count(result, file, false);  // the helper's files: this user may not read their trees
        }
    }
    return result;
}

std::expected<HelperBatchResult, HelperClient::Error> CleanExecutor::emptyVolumeTrash(const QString& volumeRoot,
                                                                                      HelperClient& client)
{
    const auto call = [&] {
        return client.callBatch(deps_.volumeTimeout, {}, QString::fromLatin1(HelperProtocol::kEmptyVolumeTrashSelector),
                                QJsonArray{volumeRoot});
    };
    auto first = call();
    if (first || !HelperClient::isRetryableXPCError(first.error()))
        return first;
    std::this_thread::sleep_for(deps_.retryPause);
    return call();
}

CleanResult CleanExecutor::emptyVolumeTrashes(const QMap<QString, QList<File>>& folders, HelperClient& client,
                                              const CancellationFlag* cancelled)
{
    CleanResult result;
    for (auto it = folders.begin(); it != folders.end(); ++it) {
        if (cancelled && cancelled->isCancelled())
            break;
        CleanResult checked;
        const QList<File> kept = verifiedFiles(it.value(), checked);
        if (kept.isEmpty()) {
            result.merge(checked);
            continue;
        }
        const auto reply = emptyVolumeTrash(it.key(), client);
        if (!reply) {
            const QString description = HelperClient::description(reply.error());
            for (const File& file : kept)
                checked.failures.insert(file.path, description);
            result.merge(checked);
            continue;
        }
        const auto folderFailure = reply->failures.constFind(it.key());
        for (const File& file : it.value()) {
            if (file.isProtected)
                continue;
            const bool wasKept = !checked.failures.contains(file.path);
            if (const auto failed = reply->failures.constFind(file.path); failed != reply->failures.constEnd()) {
                if (wasKept)
                    checked.failures.insert(file.path, failed.value());
            } else if (reply->deleted.contains(file.path)) {
                // Gone for good whatever the check said: it counts with its bytes.
                checked.failures.remove(file.path);
                count(checked, file, true);
            } else if (wasKept) {
                checked.failures.insert(file.path, folderFailure != reply->failures.constEnd() ? folderFailure.value()
                                                                                               : text(kFileChanged));
            }
        }
        result.merge(checked);
    }
    return result;
}

std::expected<qint64, RecycleError> CleanExecutor::permanentlyRemoveItem(const File& file)
{
    const QString path = standard(file.path);
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    const auto nativeParent = nativePath(parentOf(path));
    if (!path.startsWith(u'/') || !nativeParent || name.isEmpty() || name == QLatin1String("..") || !file.fileIdentity)
        return std::unexpected(describe(EINVAL));
    UniqueFd parent(FolderFd::openFolder(*nativeParent, false));
    if (!parent)
        return std::unexpected(errno == ELOOP || errno == ENOTDIR ? RecycleError::changed() : describe(errno));
    const QByteArray native = QFile::encodeName(name);
    // Held to the end, so device and inode of the entry removed are proof enough that it is still this one.
    const auto held = openVerifiedItem(parent.get(), native, *file.fileIdentity);
    if (!held)
        return std::unexpected(held.error());
    const struct stat& st = held->st;
    struct stat there {};
    if (::fstatat(parent.get(), native.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != st.st_dev ||
        there.st_ino != st.st_ino)
        return std::unexpected(RecycleError::changed());
    // What is mounted inside stays whole, and so does the folder around it: it is not the user's to delete.
    const auto concern = TreeSafety::check(parent.get(), native, path, *MountInfo::system(), {.access = false}, &st);
    if (!concern)
        return std::unexpected(concern.error() == ESTALE ? RecycleError::changed() : describe(concern.error()));
    if (*concern)
        return std::unexpected(RecycleError::refused(**concern));
    // The user's own read-only folders are opened up on the way down: they are deleted anyway.
    qint64 released = 0;
    if (const int error = removeTree(parent.get(), native, st.st_dev, true, &released); error != 0) {
        RecycleError failed = error == EXDEV ? RecycleError{RecycleError::Code::holdsMount, describe(error)}
                              // A folder below swapped for a link or a file while the removal went down.
                              : error == ENOTDIR || error == ELOOP || error == ESTALE ? RecycleError::changed()
                                                                                      : RecycleError(describe(error));
        failed.releasedBytes = released;
        return std::unexpected(failed);
    }
    // An entry of a Trash's files/ has its record in the info/ beside it.
    if (parentOf(path).endsWith(QLatin1String("/files"))) {
        UniqueFd trash(FolderFd::openFolderAt(parent.get(), ".."));
        UniqueFd info(trash ? FolderFd::openFolderAt(trash.get(), "info") : -1);
        struct stat record {};
        const QByteArray recordName = native + ".trashinfo";
        if (info && ::fstatat(info.get(), recordName.constData(), &record, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(record.st_mode) && ::unlinkat(info.get(), recordName.constData(), 0) == 0 && record.st_nlink <= 1)
            released += qint64(record.st_blocks) * 512;
    }
    return released;
}

}  // namespace tarnwick
