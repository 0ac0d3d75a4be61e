#include "platform/fs/FileIdentity.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/Trash.h"
#include "platform/fs/TreeWalk.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::Trash {
namespace {

// The folder `name` in `dirFd`, opened without following a link, when it belongs to `uid`.
UniqueFd ownedFolder(int dirFd, const char* name, uid_t uid)
{
    UniqueFd fd(FolderFd::openFolderAt(dirFd, name));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != uid)
        return {};
    return fd;
}

}  // namespace

QStringList topdirTrashFolders(const QString& topdir, uid_t uid)
{
    QStringList found;
    const QString base = topdir == QLatin1String("/") ? QString() : topdir;
    const QByteArray uidName = QByteArray::number(uid);
    // Most mounts hold no Trash: a look by name first, so that no descriptor holds a mount another program
    // may be unmounting.
    struct stat candidate {};
    const QByteArray own = ".Trash-" + uidName;
    if (::lstat(QFile::encodeName(base + u'/' + QString::fromLatin1(own)).constData(), &candidate) != 0 &&
        ::lstat(QFile::encodeName(base + QStringLiteral("/.Trash")).constData(), &candidate) != 0)
        return found;
    UniqueFd top(FolderFd::openFolder(QFile::encodeName(topdir), true));
    if (!top)
        return found;
    const auto keep = [&](int trashFd, const QString& path) {
        if (trashFd >= 0 && ownedFolder(trashFd, "files", uid))
            found.append(path + QStringLiteral("/files"));
    };
    // An administrator's shared .Trash counts only as a real sticky folder; a link or a plain folder does not.
    struct stat shared {};
    if (::fstatat(top.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
        (shared.st_mode & S_ISVTX)) {
        UniqueFd sharedFd(FolderFd::openFolderAt(top.get(), ".Trash"));
        if (sharedFd) {
            const UniqueFd mine = ownedFolder(sharedFd.get(), uidName.constData(), uid);
            keep(mine.get(), base + QStringLiteral("/.Trash/") + QString::fromLatin1(uidName));
        }
    }
    const UniqueFd mine = ownedFolder(top.get(), own.constData(), uid);
    keep(mine.get(), base + u'/' + QString::fromLatin1(own));
    return found;
}

namespace {

// Whether the record open at `fd` is one of this program's movers' that no mover holds now: taken (and held
// by `fd` until it closes) so that no mover starts on it meanwhile.
bool killedMoversRecord(int fd, const struct stat& st)
{
    if (st.st_size > 65536 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    QByteArray text(qsizetype(st.st_size), '\0');
    if (::pread(fd, text.data(), size_t(text.size()), 0) != st.st_size)
        return false;
    return text.split('\n').contains(QByteArray(moverRecordLine));
}

// The sweep of an open Trash: records without their item, of this program's killed movers at once, others
// once older than `settled` (never without it).
int removeRecordsWithoutItem(int filesFd, int infoFd, std::optional<std::chrono::seconds> settled)
{
    static const QByteArray suffix = ".trashinfo";
    const std::time_t before = settled ? std::time(nullptr) - std::time_t(settled->count()) : 0;
    int removed = 0;
    forEachEntry(infoFd, [&](const QByteArray& name) {
        if (name.size() <= suffix.size() || !name.endsWith(suffix))
            return;
        struct stat record {
        }, item{};
        if (::fstatat(infoFd, name.constData(), &record, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(record.st_mode) ||
            record.st_uid != ::geteuid())
            return;
        const QByteArray itemName = name.left(name.size() - suffix.size());
        const auto itemMissing = [&] {
            return ::fstatat(filesFd, itemName.constData(), &item, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        };
        if (!itemMissing())
            return;
        if (settled && record.st_mtim.tv_sec <= before) {
            if (::unlinkat(infoFd, name.constData(), 0) == 0)
                ++removed;
            return;
        }
        const UniqueFd fd(::openat(infoFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {
        }, named{};
        if (!fd || ::fstat(fd.get(), &opened) != 0 || !killedMoversRecord(fd.get(), opened))
            return;
        // Held now: still this record at its name, and its item still not in.
        if (::fstatat(infoFd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
            named.st_ino == opened.st_ino && itemMissing() && ::unlinkat(infoFd, name.constData(), 0) == 0)
            ++removed;
    });
    return removed;
}

}  // namespace

int removeOrphanRecords(const QString& files, std::chrono::seconds settled)
{
    UniqueFd filesFd(FolderFd::openFolder(QFile::encodeName(files), true));
    UniqueFd base(filesFd ? ::openat(filesFd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    struct stat filesSt {
    }, named{};
    // The files/ reached must be the one beside the info/ swept.
    if (!base || ::fstat(filesFd.get(), &filesSt) != 0 ||
        ::fstatat(base.get(), "files", &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != filesSt.st_dev ||
        named.st_ino != filesSt.st_ino)
        return 0;
    UniqueFd info(FolderFd::openFolderAt(base.get(), "info"));
    if (!info)
        return 0;
    return removeRecordsWithoutItem(filesFd.get(), info.get(), settled);
}

int removeKilledMoversRecords(int filesFd, int infoFd)
{
    // By identity, not inode number alone: a Trash made after another went may get its number.
    static std::mutex mutex;
    static std::vector<FileIdentity> swept;
    const auto info = fileIdentityOf(infoFd);
    if (!info)
        return 0;
    {
        std::lock_guard lock(mutex);
        if (std::ranges::any_of(swept, [&](const FileIdentity& seen) { return sameFile(seen, *info); }))
            return 0;
        swept.push_back(*info);
    }
    return removeRecordsWithoutItem(filesFd, infoFd, std::nullopt);
}

}  // namespace tarnwick::Trash
