#include "helper/TrashRequest.h"

#include "helper/allowlist/HelperProtocol.h"
#include "helper/allowlist/TrashPayload.h"
#include "platform/FdIo.h"
#include "platform/Trash.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::helper {
namespace {

QString invalidTrashDir() { return QLatin1String(HelperProtocol::kInvalidTrashDir); }

QString expectedTrashFolder(const QString& home)
{
    return home == QLatin1String("/") ? QStringLiteral("/.local/share/Trash/files") : Trash::userTrashFolder(home);
}

// The folders between the home and the Trash, as Trash::userTrashFolder builds it. They are the user's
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

// Taken when lstat finds anything there, a dangling link included; 0 when free, else the errno of a
// look that failed (a name grown too long by its suffix never becomes free).
int entryExists(int dirFd, const QByteArray& name)
{
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return errno == ENOENT ? 0 : errno;
}

// Hands one entry (already opened with O_PATH) to the user; for a folder, its entries first.
void handOver(int pathFd, const QString& displayPath, dev_t device, uid_t uid, gid_t gid,
              std::map<QString, int>& failures)
{
    struct stat st {};
    if (::fstat(pathFd, &st) != 0) {
        failures[displayPath] = errno;
        return;
    }
    if (st.st_dev != device)
        return;
    if (S_ISDIR(st.st_mode)) {
        UniqueFd dir(::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            failures[displayPath] = errno;
        } else {
            const int listed = forEachEntry(dir.get(), [&](const QByteArray& child) {
                const QString childPath = displayPath + u'/' + QFile::decodeName(child);
                UniqueFd childFd(::openat(dir.get(), child.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
                if (!childFd) {
                    failures[childPath] = errno;
                    return;
                }
                handOver(childFd.get(), childPath, device, uid, gid, failures);
            });
            if (listed != 0)
                failures[displayPath] = listed;
        }
    }
    // A file with another name elsewhere (a hard link into the tree) may be anyone's: handing it over
    // would give away that other name too.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
        if (st.st_uid != uid || st.st_gid != gid)
            failures[displayPath] = EMLINK;
        return;
    }
    // The descriptor pins the inode that fstat looked at, so a swapped name cannot redirect the change.
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchownat(pathFd, "", uid, gid, AT_EMPTY_PATH) != 0)
        failures[displayPath] = errno;
}

// Copies a regular file to another file system and removes the original: what a move between volumes
// does. Both ends are reached through descriptors; the source must still be the scanned inode, and a
// failure removes the partial copy and keeps the original.
std::expected<ItemIdentity, int> copyFileAcross(int parentFd, const QByteArray& name, const ItemIdentity& identity,
                                                int targetDirFd, const QByteArray& target)
{
    UniqueFd in(::openat(parentFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in)
        return std::unexpected(errno);
    if (::fstat(in.get(), &st) != 0)
        return std::unexpected(errno);
    if (!S_ISREG(st.st_mode))
        return std::unexpected(EXDEV);
    if (std::int64_t(st.st_dev) != identity.device || std::uint64_t(st.st_ino) != identity.inode)
        return std::unexpected(ESTALE);
    UniqueFd out(::openat(targetDirFd, target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected(errno);
    const auto fail = [&](int error) -> std::expected<ItemIdentity, int> {
        ::unlinkat(targetDirFd, target.constData(), 0);
        return std::unexpected(error);
    };
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(errno);
        if (n == 0)
            break;
        if (!FdIo::writeAll(out.get(), QByteArray::fromRawData(buffer, n)))
            return fail(errno);
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    struct stat copied {};
    // Root's copy never carries set-id bits, not even until the hand-over would clear them.
    if (::fchmod(out.get(), st.st_mode & 01777) != 0 || ::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0 ||
        ::fstat(out.get(), &copied) != 0)
        return fail(errno);
    // The name must still hold the inode that was copied before it goes.
    struct stat again {};
    if (::fstatat(parentFd, name.constData(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino)
        return fail(ESTALE);
    if (::unlinkat(parentFd, name.constData(), 0) != 0)
        return fail(errno);
    return ItemIdentity{std::int64_t(copied.st_dev), std::uint64_t(copied.st_ino)};
}

// Another login account's item is that user's to remove, not the requester's through root; root's and
// system accounts' items are what the helper is for.
bool belongsToOtherLoginUser(uid_t owner, uid_t requester, uid_t firstLoginUid)
{
    return owner != 0 && owner >= firstLoginUid && owner != requester;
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
    return "[Trash Info]\nPath=" + QUrl::toPercentEncoding(originalPath, "/") +
           "\nDeletionDate=" + when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() + "\n";
}

std::expected<MovedItem, int> moveIntoTrash(int parentFd, const QString& name, const ItemIdentity& identity,
                                            const QString& originalPath, const TrashFolder& trash,
                                            const ConsoleUser& user, const QDateTime& when)
{
    const QByteArray source = nativePath(name);
    const QByteArray record = trashInfoRecord(originalPath, when);
    for (qint64 n = 1;; ++n) {
        const QString candidate = n == 1 ? name : name + u'.' + QString::number(n);
        const QByteArray target = nativePath(candidate);
        if (const int taken = entryExists(trash.files.get(), target); taken == EEXIST)
            continue;
        else if (taken != 0)
            return std::unexpected(taken);
        // The record is created exclusively first: it reserves the name against other trashers.
        const QByteArray infoName = target + ".trashinfo";
        UniqueFd info(::openat(trash.info.get(), infoName.constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!info) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(errno);
        }
        if (::fchown(info.get(), user.uid, user.gid) != 0 || !FdIo::writeAll(info.get(), record)) {
            const int error = errno;
            ::unlinkat(trash.info.get(), infoName.constData(), 0);
            return std::unexpected(error);
        }
        info.reset();
        int error = 0;
        std::optional<ItemIdentity> landed;
        if (::renameat2(parentFd, source.constData(), trash.files.get(), target.constData(), RENAME_NOREPLACE) == 0)
            landed = identity;
        else if ((error = errno) == EXDEV) {
            auto copied = copyFileAcross(parentFd, source, identity, trash.files.get(), target);
            if (copied)
                landed = *copied;
            else
                error = copied.error();
        }
        if (landed)
            return MovedItem{candidate, *landed};
        ::unlinkat(trash.info.get(), infoName.constData(), 0);
        if (error != EEXIST)
            return std::unexpected(error);
    }
}

std::map<QString, int> restoreOwnership(const TrashFolder& trash, const QString& name, const ItemIdentity& identity,
                                        uid_t uid, gid_t gid, const Logger& log)
{
    std::map<QString, int> failures;
    const QString destination = trash.filesPath + u'/' + name;
    UniqueFd item(::openat(trash.files.get(), nativePath(name).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!item || ::fstat(item.get(), &st) != 0) {
        failures[destination] = errno;
    } else if (std::int64_t(st.st_dev) != identity.device || std::uint64_t(st.st_ino) != identity.inode) {
        // Something else lies under that name now (the Trash is the user's to change); leave it alone.
        failures[destination] = ESTALE;
    } else {
        handOver(item.get(), destination, st.st_dev, uid, gid, failures);
    }

    if (auto own = failures.find(destination); own != failures.end())
        log.error("改属主失败: %{public}s errno=%d", {destination, own->second});
    const qint64 others = qint64(failures.size()) - (failures.count(destination) ? 1 : 0);
    if (others > 0)
        log.error("部分条目改属主失败: %{public}s 失败数=%ld", {destination, others});
    return failures;
}

QMap<QString, QString> trashItems(const QStringList& items, const QString& trashDir, const HelperContext& context)
{
    QMap<QString, QString> failures;
    const Logger& log = context.log;

    const auto user = context.consoleUser ? context.consoleUser() : std::nullopt;
    if (!user || user->uid == 0 || user->home.isEmpty()) {
        log.error("无有效控制台用户，拒绝 system 清理");
        for (const QString& payload : items)
            failures.insert(payload, QLatin1String(HelperProtocol::kNoConsoleUser));
        return failures;
    }

    auto trash = prepareTrashDirectory(trashDir, user->home, user->uid, user->gid);
    if (!trash) {
        log.error("废纸篓校验或创建失败: %{public}s", {trash.error()});
        for (const QString& payload : items)
            failures.insert(payload, trash.error());
        return failures;
    }

    const uid_t firstLoginUid = UserAccounts::firstLoginUid(context.loginDefsPath);
    for (const QString& payload : items) {
        const auto fields = parseTrashPayload(payload);
        if (!fields) {
            log.error("拒绝无身份载荷");
            failures.insert(payload, QLatin1String(HelperProtocol::kInvalidPayload));
            continue;
        }
        const QString& path = fields->path;
        if (!context.isPathAllowed(path)) {
            log.error("拒绝白名单外路径: %{public}s", {path});
            failures.insert(path, QLatin1String(HelperProtocol::kPathNotAllowed));
            continue;
        }
        const QString resolved = resolvedPath(path).value_or(path);
        if (!context.isPathAllowed(resolved)) {
            log.error("拒绝链接逃逸路径: %{public}s → %{public}s", {path, resolved});
            failures.insert(path, QLatin1String(HelperProtocol::kSymlinkEscapesAllowlist));
            continue;
        }

        auto refuseChanged = [&] {
            log.error("拒绝身份已变化路径: %{public}s", {path});
            failures.insert(path, QLatin1String(HelperProtocol::kFileChanged));
        };
        const auto sameItem = [&](const struct stat& st) {
            return !S_ISLNK(st.st_mode) && std::int64_t(st.st_dev) == fields->device &&
                   std::uint64_t(st.st_ino) == fields->inode;
        };
        struct stat st {};
        if (::lstat(nativePath(path).constData(), &st) != 0 || !sameItem(st)) {
            refuseChanged();
            continue;
        }

        // From here on the item is reached through its parent folder's descriptor, opened along the
        // resolved parent path without following links, and its identity is checked there once more.
        const qsizetype slash = path.lastIndexOf(u'/');
        const QString name = path.mid(slash + 1);
        const auto parentPath = resolvedPath(slash == 0 ? QStringLiteral("/") : path.left(slash));
        if (!parentPath || !context.isPathAllowed(QDir::cleanPath(*parentPath + u'/' + name))) {
            refuseChanged();
            continue;
        }
        auto parent = openDirectoryNoFollow(*parentPath);
        struct stat again {};
        if (!parent || ::fstatat(parent->get(), nativePath(name).constData(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameItem(again)) {
            refuseChanged();
            continue;
        }
        if (belongsToOtherLoginUser(again.st_uid, user->uid, firstLoginUid)) {
            log.error("拒绝白名单外路径: %{public}s", {path});
            failures.insert(path, QLatin1String(HelperProtocol::kPathNotAllowed));
            continue;
        }

        const ItemIdentity identity{fields->device, fields->inode};
        const auto moved = moveIntoTrash(parent->get(), name, identity, path, *trash, *user, context.now());
        if (!moved) {
            const QString description = errnoDescription(moved.error());
            log.error("入篓失败，原对象保留: %{public}s（%{public}s）", {path, description});
            failures.insert(path, description);
            continue;
        }
        restoreOwnership(*trash, moved->name, moved->identity, user->uid, user->gid, log);
        log.notice("已入废纸篓: %{public}s", {path});
    }
    return failures;
}

}  // namespace tarnwick::helper
