#include "helper/TrashRequest.h"

#include "helper/CrossVolumeCopy.h"
#include "helper/WritingAsUser.h"

#include "helper/allowlist/HelperProtocol.h"
#include "helper/allowlist/TrashPayload.h"
#include "platform/fs/NoReplaceMove.h"
#include "platform/fs/Trash.h"
#include "platform/fs/TrashPlacement.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tarnwick::helper {
namespace {

QString invalidTrashDir()
{
    return QLatin1String(HelperProtocol::kInvalidTrashDir);
}

QString expectedTrashFolder(const QString& home)
{
    return home == QLatin1String("/") ? QStringLiteral("/.local/share/Trash/files") : Trash::homeTrashFolder(home);
}

// The folders between the home and the Trash, as Trash::homeTrashFolder builds it. They are the user's
// to make: root only verifies them.
const QStringList& chainBelowHome()
{
    static const QStringList chain = {QStringLiteral(".local"), QStringLiteral("share")};
    return chain;
}

// Opens one folder of the chain, creating it for the user when it is missing and `mayCreate`. An existing
// folder must be the user's own and no link.
std::expected<UniqueFd, QString> openOrCreateUserFolder(int parentFd, const QString& name, uid_t uid, gid_t gid,
                                                        bool mayCreate = true)
{
    const QByteArray native = nativePath(name);
    bool created = false;
    auto fd = openSubdirectory(parentFd, native);
    if (!fd && fd.error() == ENOENT && mayCreate) {
        if (::mkdirat(parentFd, native.constData(), 0700) == 0)
            created = true;
        else if (errno != EEXIST)  // another request made it a moment ago
            return std::unexpected(errnoDescription(errno));
        fd = openSubdirectory(parentFd, native);
    }
    if (!fd) {
        // A link or a file where a folder belongs is never repaired.
        if (fd.error() == ELOOP || fd.error() == ENOTDIR)
            return std::unexpected(invalidTrashDir());
        return std::unexpected(errnoDescription(fd.error()));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(invalidTrashDir());
    if (created) {
        if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd->get(), uid, gid) != 0)
            return std::unexpected(errnoDescription(errno));
        if (::fchmod(fd->get(), 0700) != 0)
            return std::unexpected(errnoDescription(errno));
        if (::fstat(fd->get(), &st) != 0)
            return std::unexpected(invalidTrashDir());
    }
    if (st.st_uid != uid)
        return std::unexpected(invalidTrashDir());
    return std::move(*fd);
}

// Hands the entry `name` in `parentFd` (already checked to be the moved item) to the user; for a folder,
// its entries first and the folder after them, never entering another mount.
void handOver(int parentFd, const QByteArray& name, const QString& displayPath, const MovePolicy& policy,
              HandOver& result)
{
    const uid_t uid = policy.user.uid;
    const gid_t gid = policy.user.gid;
    auto& failures = result.failures;
    TreeWalk walk(parentFd, name, displayPath);
    dev_t device = 0;
    std::uint64_t mount = 0;
    while (auto step = walk.next()) {
        if (step->kind == TreeWalk::Step::Kind::Aborted) {
            failures[displayPath] = step->error;
            continue;
        }
        if (step->kind == TreeWalk::Step::Kind::Leave) {
            if (step->error != 0)
                failures[walk.pathOf(*step)] = step->error;
            // The folder's owner is read on the descriptor the change goes through.
            struct stat st {};
            if (step->folderFd < 0 || ::fstat(step->folderFd, &st) != 0)
                continue;
            if (!policy.mayTake(st.st_uid))
                result.keptForOthers << walk.pathOf(*step);
            else if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(step->folderFd, uid, gid) != 0)
                failures[walk.pathOf(*step)] = errno;
            continue;
        }
        if (step->error != 0) {
            failures[walk.pathOf(*step)] = step->error;
            continue;
        }
        if (step->depth == 0) {
            device = step->st.st_dev;
            mount = step->mountId;
        } else if (step->st.st_dev != device || step->mountId != mount) {
            continue;  // a mount inside: nothing there is ours to hand over
        }
        if (S_ISDIR(step->st.st_mode)) {
            // Another account's folder put in meanwhile: neither it nor anything below it changes hands.
            if (!policy.mayTake(step->st.st_uid))
                result.keptForOthers << walk.pathOf(*step);
            else
                walk.descend();
            continue;
        }
        // The descriptor pins the inode that was looked at, so a swapped name cannot redirect the change, and
        // the owner read on it is the owner at the change: a file renamed into the folder after it was
        // checked, a moment ago, is seen for whose it is.
        UniqueFd pinned(::openat(step->dirFd, step->name.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!pinned || ::fstat(pinned.get(), &st) != 0) {
            failures[walk.pathOf(*step)] = errno;
            continue;
        }
        if (st.st_dev != step->st.st_dev || st.st_ino != step->st.st_ino) {
            failures[walk.pathOf(*step)] = ESTALE;
            continue;
        }
        if (!policy.mayTake(st.st_uid)) {
            result.keptForOthers << walk.pathOf(*step);
            continue;
        }
        const auto [owner, group] = handedOverOwner(st, uid, gid);
        if (owner != uid || group != gid) {
            if (st.st_uid != uid || st.st_gid != gid)
                failures[walk.pathOf(*step)] = EMLINK;
            continue;
        }
        if (st.st_uid == uid && st.st_gid == gid)
            continue;
        if (::fchownat(pinned.get(), "", uid, gid, AT_EMPTY_PATH) != 0)
            failures[walk.pathOf(*step)] = errno;
    }
}

std::optional<QString> resolvedPath(const QString& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(nativePath(path).constData(), buffer))
        return std::nullopt;
    return QFile::decodeName(buffer);
}

}  // namespace

bool isExpectedTrashDirectory(const QString& trashDir, const QString& home)
{
    if (!home.startsWith(u'/') || !trashDir.startsWith(u'/'))
        return false;
    if (QDir::cleanPath(home) != home || QDir::cleanPath(trashDir) != trashDir)
        return false;
    return trashDir == expectedTrashFolder(home);
}

std::expected<TrashFolder, QString> prepareTrashDirectory(const QString& trashDir, const QString& home, uid_t uid,
                                                          gid_t gid)
{
    if (!isExpectedTrashDirectory(trashDir, home))
        return std::unexpected(invalidTrashDir());
    // A folder root has just made is root's until it is handed over; another request must not look at it
    // in between and take it for someone else's.
    static std::mutex creating;
    std::lock_guard lock(creating);
    // Whatever is made here is made as the user's writing, outside the blocks kept for root.
    const WritingAsUser asUser(uid, gid);
    if (!asUser.ok())
        return std::unexpected(errnoDescription(EPERM));
    auto homeFd = openDirectoryNoFollow(home);
    if (!homeFd)
        return std::unexpected(homeFd.error() == ELOOP || homeFd.error() == ENOTDIR ? invalidTrashDir()
                                                                                    : errnoDescription(homeFd.error()));
    struct stat st {};
    if (::fstat(homeFd->get(), &st) != 0 || st.st_uid != uid)
        return std::unexpected(invalidTrashDir());

    UniqueFd parent = std::move(*homeFd);
    for (const QString& component : chainBelowHome()) {
        auto next = openOrCreateUserFolder(parent.get(), component, uid, gid, false);
        if (!next)
            return std::unexpected(next.error());
        parent = std::move(*next);
    }
    // The Trash itself, with its two folders, is the one thing root may create here.
    auto trashFolder = openOrCreateUserFolder(parent.get(), QStringLiteral("Trash"), uid, gid);
    if (!trashFolder)
        return std::unexpected(trashFolder.error());
    parent = std::move(*trashFolder);
    auto files = openOrCreateUserFolder(parent.get(), QStringLiteral("files"), uid, gid);
    if (!files)
        return std::unexpected(files.error());
    auto info = openOrCreateUserFolder(parent.get(), QStringLiteral("info"), uid, gid);
    if (!info)
        return std::unexpected(info.error());
    return TrashFolder{std::move(*files), std::move(*info), trashDir};
}

QByteArray trashInfoRecord(const QString& originalPath, const QDateTime& when)
{
    return Trash::infoRecord(originalPath, when);
}

QString failureText(int error)
{
    switch (error) {
    case kCauseFileChanged: return QLatin1String(HelperProtocol::kFileChanged);
    case kCauseFolderChanged: return QLatin1String(HelperProtocol::kFolderChangedWhileChecked);
    case kCauseSocketInside: return QLatin1String(HelperProtocol::kSocketInFolder);
    case kCauseDeviceInside: return QLatin1String(HelperProtocol::kDeviceInFolder);
    case kCauseMountInside: return QLatin1String(HelperProtocol::kMountPointInItem);
    case kCauseOtherUsersEntry: return QLatin1String(HelperProtocol::kPathNotAllowed);
    default: return errnoDescription(error);
    }
}

std::expected<MovedItem, int> moveIntoTrash(int parentFd, const QString& name, const ItemIdentity& identity,
                                            const QString& originalPath, const TrashFolder& trash,
                                            const MovePolicy& policy, const QDateTime& when)
{
    const ConsoleUser& user = policy.user;
    const QByteArray source = nativePath(name);
    // Every decision below is taken on this descriptor. It holds the inode the checks look at, so neither a
    // name swapped meanwhile nor an inode number given to a file written anew can stand in for the item.
    UniqueFd pinned(::openat(parentFd, source.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!pinned)
        return std::unexpected(errno == ENOENT ? int(kCauseFileChanged) : errno);
    struct stat st {
    }, parentSt{};
    std::uint64_t mount = 0, parentMount = 0;
    const auto now = fileIdentityOf(pinned.get());
    if (!now)
        return std::unexpected(now.error());
    if (const int error = lstatWithMount(pinned.get(), "", st, mount); error != 0)
        return std::unexpected(error);
    if (S_ISLNK(st.st_mode) || !sameFile(identity, *now))
        return std::unexpected(kCauseFileChanged);
    if (const int error = lstatWithMount(parentFd, "", parentSt, parentMount); error != 0)
        return std::unexpected(error);
    if (mount != parentMount)
        return std::unexpected(kCauseMountInside);
    if (!policy.mayTake(st.st_uid))
        return std::unexpected(kCauseOtherUsersEntry);
    Survey survey{0, qint64(st.st_blocks) * 512, 1};
    if (S_ISDIR(st.st_mode)) {
        survey = surveyFolder(parentFd, source, policy);
        if (survey.cause != 0)
            return std::unexpected(survey.cause);
    }

    std::optional<MovedItem> landed;
    const auto ownRecord = [&](int recordFd) { return ::fchown(recordFd, user.uid, user.gid) == 0 ? 0 : errno; };
    const auto place = [&](const QString& candidate) -> Trash::Placement {
        const QByteArray target = nativePath(candidate);
        NoReplaceRename rename = NoReplaceRename::unknown;
        const int error =
            moveWithoutReplacing(parentFd, source.constData(), trash.files.get(), target.constData(), st, rename);
        if (error == 0) {
            // The name may have been given to another file between the checks and the move; what moved
            // must be the pinned inode, or it goes back where it was.
            struct stat moved {};
            if (::fstatat(trash.files.get(), target.constData(), &moved, AT_SYMLINK_NOFOLLOW) != 0 ||
                moved.st_dev != st.st_dev || moved.st_ino != st.st_ino) {
                const bool back = moveWithoutReplacing(trash.files.get(), target.constData(), parentFd,
                                                       source.constData(), moved, rename) == 0;
                return {kCauseFileChanged, !back};
            }
            const auto after = fileIdentityOf(pinned.get());  // a move changes the change time
            if (!after)
                return {after.error(), true};
            landed = MovedItem{candidate, *after, false, std::move(pinned), survey.bytes};
            return {};
        }
        if (error == ESTALE)
            return {kCauseFileChanged, false};
        if (error != EXDEV)
            return {error, false};
        CopyJob job{policy, {}};
        if (S_ISDIR(st.st_mode)) {
            auto copied = copyFolderAcross(parentFd, source, st, mount, survey, trash.files.get(), target, job);
            if (copied) {
                landed = MovedItem{candidate, *copied, true, UniqueFd(), survey.bytes};
                return {};
            }
            // A whole copy whose original could not be removed completely stays with its record.
            return {copied.error().error, copied.error().copyKept};
        }
        auto copied = copyFileAcross(parentFd, source, st, trash.files.get(), target, job);
        if (!copied)
            return {copied.error(), false};
        landed = MovedItem{candidate, *copied, true, UniqueFd(), survey.bytes};
        return {};
    };
    // The record, the folders and the data of a copy are the user's writing: the blocks kept for root are
    // never theirs.
    const WritingAsUser asUser(user.uid, user.gid);
    if (!asUser.ok())
        return std::unexpected(EPERM);
    const auto placed = Trash::placeUnderFreeName(trash.files.get(), trash.info.get(), name,
                                                  trashInfoRecord(originalPath, when), ownRecord, place);
    if (!placed)
        return std::unexpected(placed.error());
    return std::move(*landed);
}

HandOver restoreOwnership(const TrashFolder& trash, const QString& name, const ItemIdentity& identity,
                          const MovePolicy& policy, const Logger& log)
{
    HandOver result;
    const QString destination = trash.filesPath + u'/' + name;
    const QByteArray native = nativePath(name);
    const auto now = fileIdentityAt(trash.files.get(), native.constData());
    if (!now) {
        result.failures[destination] = now.error();
    } else if (!sameFile(identity, *now)) {
        // Something else lies under that name now (the Trash is the user's to change); leave it alone.
        result.failures[destination] = ESTALE;
    } else {
        handOver(trash.files.get(), native, destination, policy, result);
    }

    const auto& failures = result.failures;
    if (auto own = failures.find(destination); own != failures.end())
        log.error("改属主失败: %{public}s errno=%d", {destination, own->second});
    const qint64 others = qint64(failures.size()) - (failures.count(destination) ? 1 : 0);
    if (others > 0)
        log.error("部分条目改属主失败: %{public}s 失败数=%ld", {destination, others});
    for (const QString& kept : result.keptForOthers)
        log.error("保留其他用户条目的属主: %{public}s", {kept});
    return result;
}

namespace {

// The whole request refused: every payload fails with the same reply.
QMap<QString, QString> refusedAll(const QStringList& items, const QString& reply)
{
    QMap<QString, QString> failures;
    for (const QString& payload : items)
        failures.insert(payload, reply);
    return failures;
}

// The path and where its links lead both lie within the allowlist.
bool allowedPath(const QString& path, const HelperContext& context, QMap<QString, QString>& failures)
{
    const Logger& log = context.log;
    if (!context.isPathAllowed(path)) {
        log.error("拒绝白名单外路径: %{public}s", {path});
        failures.insert(path, QLatin1String(HelperProtocol::kPathNotAllowed));
        return false;
    }
    const QString resolved = resolvedPath(path).value_or(path);
    if (!context.isPathAllowed(resolved)) {
        log.error("拒绝链接逃逸路径: %{public}s → %{public}s", {path, resolved});
        failures.insert(path, QLatin1String(HelperProtocol::kSymlinkEscapesAllowlist));
        return false;
    }
    return true;
}

// One allowed item, still the one the scan saw, into the Trash and handed to the user.
void trashItem(const TrashPayloadFields& fields, const TrashFolder& trash, const MovePolicy& policy,
               const HelperContext& context, QMap<QString, QString>& failures)
{
    const Logger& log = context.log;
    const QString& path = fields.path;
    auto refuseChanged = [&] {
        log.error("拒绝身份已变化路径: %{public}s", {path});
        failures.insert(path, QLatin1String(HelperProtocol::kFileChanged));
    };
    // The scan's identity: with its stamp, the file it saw and no other under a reused inode number.
    const ItemIdentity expected = fields.identity.value_or(ItemIdentity{fields.device, fields.inode});
    const auto seenNow = fileIdentityOfPath(path);
    if (!seenNow || seenNow->type == S_IFLNK || !sameFile(expected, *seenNow)) {
        refuseChanged();
        return;
    }

    // From here on the item is reached through its parent folder's descriptor, opened along the
    // resolved parent path without following links, and pinned there for the checks and the move.
    const qsizetype slash = path.lastIndexOf(u'/');
    const QString name = path.mid(slash + 1);
    const auto parentPath = resolvedPath(slash == 0 ? QStringLiteral("/") : path.left(slash));
    if (!parentPath || !context.isPathAllowed(QDir::cleanPath(*parentPath + u'/' + name))) {
        refuseChanged();
        return;
    }
    auto parent = openDirectoryNoFollow(*parentPath);
    if (!parent) {
        refuseChanged();
        return;
    }

    const auto moved = moveIntoTrash(parent->get(), name, expected, path, trash, policy, context.now());
    if (!moved) {
        if (moved.error() == kCauseFileChanged) {
            refuseChanged();
        } else if (moved.error() == kCauseOtherUsersEntry) {
            log.error("拒绝白名单外路径: %{public}s", {path});
            failures.insert(path, QLatin1String(HelperProtocol::kPathNotAllowed));
        } else {
            const QString description = failureText(moved.error());
            log.error("入篓失败，原对象保留: %{public}s（%{public}s）", {path, description});
            failures.insert(path, description);
        }
        return;
    }
    // A copy from another file system was handed over as it was made. An entry of another account that
    // came in after the checks keeps its owner (restoreOwnership logs it); the item itself did move, so
    // the reply says so: the client's record must follow where the folder now is.
    if (!moved->handedOver && context.hooks.landed)
        context.hooks.landed(moved->name);
    if (!moved->handedOver)
        restoreOwnership(trash, moved->name, moved->identity, policy, log);
    log.notice("已入废纸篓: %{public}s（%ld 字节）", {path, moved->bytes});
}

}  // namespace

QMap<QString, QString> trashItems(const QStringList& items, const QString& trashDir, const HelperContext& context)
{
    const Logger& log = context.log;

    const auto user = context.consoleUser ? context.consoleUser() : std::nullopt;
    if (!user || user->uid == 0 || user->home.isEmpty()) {
        log.error("无有效控制台用户，拒绝 system 清理");
        return refusedAll(items, QLatin1String(HelperProtocol::kNoConsoleUser));
    }

    auto trash = prepareTrashDirectory(trashDir, user->home, user->uid, user->gid);
    if (!trash) {
        log.error("废纸篓校验或创建失败: %{public}s", {trash.error()});
        return refusedAll(items, trash.error());
    }

    QMap<QString, QString> failures;
    const MovePolicy policy{*user, UserAccounts::firstLoginUid(context.loginDefsPath), context.hooks};
    QSet<QString> seen;
    for (const QString& payload : items) {
        const auto fields = parseTrashPayload(payload);
        if (!fields) {
            log.error("拒绝无身份载荷");
            failures.insert(payload, QLatin1String(HelperProtocol::kInvalidPayload));
            continue;
        }
        const QString& path = fields->path;
        // One path is one item: its outcome is that of its first payload, not of a second look at a path
        // that has just been moved away.
        if (seen.contains(path)) {
            log.notice("重复条目，按首次处理: %{public}s", {path});
            continue;
        }
        seen.insert(path);
        if (allowedPath(path, context, failures))
            trashItem(*fields, *trash, policy, context, failures);
    }
    return failures;
}

}  // namespace tarnwick::helper
