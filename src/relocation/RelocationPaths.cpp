/*
 * Answers questions about paths for the relocation code: how they are spelled, what is on disk at
 * them and where a moved folder is now. The helpers at the top work on text alone or wrap a single
 * system call, and the engine functions below combine them. Two of those locate a record's target:
 * targetURL gives the likely place without looking at the folder, while checkedTarget builds on it
 * and returns a path only if it passes every test.
 */
#include "relocation/RelocationEngineDetail.h"

#include "platform/fs/FileIdentity.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/TreeWalk.h"
#include "platform/fs/UniqueFd.h"
#include "relocation/VolumeInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick {
namespace relocation_detail {

// Works on the text alone: "/a/./b/../c/" becomes "/a/c". Links are not followed and nothing has
// to exist.
QString standardized(const QString& path)
{
    return QDir::cleanPath(path);
}

QString lastComponent(const QString& path)
{
    // Cleaned first because a trailing slash would leave an empty name: "/a/b/" gives "b".
    return QFileInfo(standardized(path)).fileName();
}

QString parentOf(const QString& path)
{
    return QFileInfo(standardized(path)).path();
}

QString withSlash(const QString& path)
{
    // The root already ends in a slash and stays "/". As a prefix the slash keeps "/media/disk"
    // from matching "/media/disk2".
    return path.endsWith(u'/') ? path : path + u'/';
}

// Follows every link on disk, so the whole path must exist; otherwise there is no result.
std::optional<QString> resolved(const QString& path)
{
    char buffer[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buffer))
        return std::nullopt;
    return QFile::decodeName(buffer);
}

// With an empty `path` the link is `name` inside `dirFd`; otherwise `path` is read and the other
// two are ignored.
std::optional<QByteArray> readLinkAt(int dirFd, const char* name, const QString& path)
{
    QByteArray buffer(256, '\0');
    for (;;) {
        const ssize_t n = path.isEmpty()
                              ? ::readlinkat(dirFd, name, buffer.data(), size_t(buffer.size()))
                              : ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
        if (n < 0)
            return std::nullopt;
        // readlink cuts a long target short without saying so, so a full buffer may mean a lost
        // tail. A target of exactly 256 bytes fills the first buffer and is read again with 512.
        if (n < buffer.size())
            return buffer.left(n);
        // Bounds the doubling, so the loop ends even if the answer keeps filling the buffer.
        if (buffer.size() > (1 << 20))
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<QByteArray> readLink(const QString& path)
{
    return readLinkAt(AT_FDCWD, nullptr, path);
}

const RelocationRule* catalogueApp(const QString& appID)
{
    for (const RelocationRule& rule : RelocationCatalog::apps())
        if (rule.id == appID)
            return &rule;
    return nullptr;
}

// Only the candidates are cleaned here; `source` must arrive already standardized, or an equal
// folder spelled differently would not match.
bool isCandidate(const RelocationRule& rule, const QString& source, const QString& home)
{
    const QStringList paths = rule.candidatePaths(home);
    return std::any_of(paths.begin(), paths.end(), [&](const QString& path) { return standardized(path) == source; });
}

}  // namespace relocation_detail

using namespace relocation_detail;

namespace RelocationEngine {

bool isCatalogueSource(const QString& appID, const QString& sourcePath, const QString& home)
{
    const RelocationRule* rule = catalogueApp(appID);
    return rule && sourcePath.startsWith(u'/') && isCandidate(*rule, standardized(sourcePath), home);
}

// Gives the target only when its volume is mounted and the path has exactly the shape a migration
// creates, with no link on the way. A record without a volume has no mount to be checked against
// and gets none.
std::optional<QString> checkedTarget(const RelocationRecord& record, const MountInfo& mounts)
{
    if (!record.volumeUUID)
        return std::nullopt;
    const auto mount = VolumeInfo::mountURLForVolumeUUID(*record.volumeUUID, mounts);
    const auto target = targetURL(record, mounts);
    if (!mount || !target)
        return std::nullopt;
    QString path = *target;
    // Trailing slashes are dropped first, because the comparison with the cleaned path would
    // refuse them.
    while (path.size() > 1 && path.endsWith(u'/'))
        path.chop(1);
    // The prefix alone is not enough: "/media/disk/../other" starts with "/media/disk/" but leads
    // out of it. Requiring the cleaned spelling rules that out.
    if (standardized(path) != path || !path.startsWith(withSlash(*mount)))
        return std::nullopt;
    // For app "x" and source "/home/u/data" the path must end in the migration folder's name
    // followed by "/x/data". The leading slash makes the folder's name match whole.
    const QString tail = u'/' + migrationFolderName + u'/' + record.appID + u'/' + lastComponent(record.sourcePath);
    if (!path.endsWith(tail))
        return std::nullopt;
    // A link in any component makes the real path differ, and a missing folder has no real path;
    // both are refused.
    if (resolved(path) != path)
        return std::nullopt;
    return path;
}

// Stays in the source's own folder, so the two can normally be swapped by a rename. Source
// "/home/u/data" with tag "-t" and suffix "1" gives "/home/u/.data-t1".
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
    // The folder being a mount point itself does not count, only mounts below it. The smallest
    // path in string order is chosen, so the answer does not depend on the order of the mount
    // table.
    for (const MountEntry& entry : mounts.mounts())
        if (entry.mountPoint.startsWith(prefix) && (!found || entry.mountPoint < *found))
            found = entry.mountPoint;
    return found;
}

// Lists what is neither folder, regular file nor link, such as pipes, sockets and devices. The
// walk stops early if it is aborted and skips entries with an error, so an empty list means only
// that none were seen.
QStringList specialFilesInside(const QString& folder, int limit, bool* more)
{
    if (more)
        *more = false;
    const QString top = standardized(folder);
    const QFileInfo info(top);
    const UniqueFd parent(FolderFd::openFolder(QFile::encodeName(info.path()), true));
    if (!parent)
        return {};
    QStringList found;
    TreeWalk walk(parent.get(), QFile::encodeName(info.fileName()), top);
    while (auto step = walk.next()) {
        if (step->kind == TreeWalk::Step::Kind::Aborted)
            break;
        if (step->kind != TreeWalk::Step::Kind::Entry || step->error != 0)
            continue;
        const mode_t mode = step->st.st_mode;
        if (S_ISDIR(mode)) {
            walk.descend();
            continue;
        }
        if (S_ISREG(mode) || S_ISLNK(mode))
            continue;
        // Tested when one more is found, so `more` tells of a real extra: with a limit of 3, three
        // files leave it false and a fourth sets it.
        if (found.size() == limit) {
            if (more)
                *more = true;
            break;
        }
        // Cuts the folder and its slash: under "/d", "/d/a/pipe" is listed as "a/pipe".
        found << walk.pathOf(*step).mid(top.size() + 1);
    }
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

// Looks at the item itself, so a dangling link is still a symlink. Any lstat failure counts as
// missing, including a parent that may not be searched.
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

// The mount point itself has no relative path, since the prefix needs the slash after it.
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
    // With relative path "x/y", a disk recorded at "/media/a" and now mounted at "/media/b" gives
    // "/media/b/x/y". A record without a relative path falls back to its stored one.
    if (record.targetRelativePath && !record.targetRelativePath->isEmpty())
        return withSlash(*mount) + *record.targetRelativePath;
    return record.targetPath;
}

}  // namespace RelocationEngine
}  // namespace tarnwick
