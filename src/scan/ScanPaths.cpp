/*
 * Turns the path text of rules into absolute paths that exist, and finds the Trash folders of
 * mounted volumes. For a rule path, expandPath replaces the tilde, lets the XDG base folders
 * redirect the result, then either walks it with glob or checks it directly. Both routes refuse a
 * path with a symbolic link in it, apart from a few fixed top-level prefixes. For Trashes,
 * mountedVolumes describes the mount table and trashDirectories filters and deduplicates it.
 * Results are plain text paths, so what was checked holds only for the moment of the check.
 */
#include "scan/ScanPaths.h"

#include "platform/fs/FileIdentity.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/NativePath.h"
#include "platform/fs/Trash.h"
#include "platform/home/AppPaths.h"
#include "scan/ScanPathsDetail.h"
#include "scan/XdgBaseFolders.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarnwick {

namespace scan_detail {

// A path with no native form becomes an empty byte string, on which stat and lstat fail, so
// callers see it as a file that does not exist.
QByteArray native(const QString& path)
{
    return nativePath(path).value_or(QByteArray());
}

// A dangling link counts as absent, because stat looks at the target.
bool existsFollowingLinks(const QString& path)
{
    struct stat st {};
    return ::stat(native(path).constData(), &st) == 0;
}

// The root is handled apart so that the result is "/tmp" and not "//tmp"; prefixes are compared as
// text elsewhere.
QString join(const QString& folder, const QString& name)
{
    return folder == QLatin1String("/") ? u'/' + name : folder + u'/' + name;
}

bool isHiddenName(const QByteArray& name)
{
    return name.startsWith('.');
}

// Links to folders answer false on both routes: the directory entry reports them as links, and the
// fallback does not follow them.
bool entryIsFolder(int dirFd, const FolderFd::RawEntry& entry)
{
    if (entry.type == DT_DIR)
        return true;
    if (entry.type != DT_UNKNOWN)
        return false;
    // Some file systems leave the entry type unknown, so only then is a system call spent on it.
    struct stat st {};
    return ::fstatat(dirFd, entry.name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

int openLocation(const QString& path)
{
    return FolderFd::openFolder(native(path), ScanPaths::allowedSymlinkPrefixes().contains(path));
}

}  // namespace scan_detail

namespace ScanPaths {

using namespace scan_detail;
using FolderFd::RawEntry;

QString canonicalFolder(const QString& folder)
{
    // The canonical path is empty when the folder does not exist; the cleaned text then stands in,
    // with its links unresolved.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(folder) : canonical;
}

// The configured cache folder is used only when it lies below the home; a relative one or one
// elsewhere gives the ".cache" fallback.
QString homeCacheFolder(const QString& homePath)
{
    const QString home = QDir::cleanPath(homePath);
    const QString fallback = home + QStringLiteral("/.cache");
    const QString configured = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!configured.startsWith(u'/') || home == QLatin1String("/"))
        return fallback;
    const QString cleaned = QDir::cleanPath(configured);
    if (cleaned.startsWith(home + u'/'))
        return cleaned;
    // Written from the process's home as given, where the scan uses its canonical form.
    const QString given = QDir::cleanPath(AppPaths::homeFolder());
    // With home "/data/u" and a process home "/home/u" that links to it, "/home/u/c" becomes
    // "/data/u/c".
    if (given != home && cleaned.startsWith(given + u'/') && canonicalFolder(given) == home)
        return home + cleaned.mid(given.size());
    return fallback;
}

// The cache and Trash forms must be tried before the general "~/" case, which would match them
// too. Each matches whole components, so "~/.cachex" is not taken for the cache. Text such as
// "~name" comes back unchanged, and expandPath then drops it as not absolute.
QString expandTilde(const QString& text, const QString& homePath)
{
    static const QString cache = QStringLiteral("~/.cache");
    if (text == cache || text.startsWith(cache + u'/'))
        return homeCacheFolder(homePath) + text.mid(cache.size());
    static const QString trash = QStringLiteral("~/.local/share/Trash");
    if (text == trash || text.startsWith(trash + u'/')) {
        const QString home = QDir::cleanPath(homePath);
        const QString own = Trash::userTrashBase(home);
        if (home != QLatin1String("/") && own.startsWith(home + u'/'))
            return own + text.mid(trash.size());
    }
    if (text == QLatin1String("~"))
        return homePath;
    if (text.startsWith(QLatin1String("~/")))
        return homePath + text.mid(1);
    return text;
}

QStringList expandPath(const QString& text, const std::optional<QString>& home, const XdgBaseFolders* bases)
{
    const QString homePath = home && !home->isEmpty() ? *home : canonicalFolder(AppPaths::homeFolder());
    const QString expanded = expandTilde(text, homePath);
    // A rule path never depends on the working folder.
    if (!expanded.startsWith(u'/'))
        return {};
    const QString path = bases ? bases->followed(QDir::cleanPath(expanded)) : QDir::cleanPath(expanded);
    if (path.contains(u'*'))
        return glob(path);
    if (existsFollowingLinks(path) && !hasSymlinkedPrefix(path))
        return {path};
    return {};
}

QStringList glob(const QString& path)
{
    QStringList working{QStringLiteral("/")};
    for (const QStringView component : QStringView(path).split(u'/', Qt::SkipEmptyParts)) {
        QStringList next;
        if (component == u"*") {
            for (const QString& folder : std::as_const(working)) {
                const UniqueFd fd(openLocation(folder));
                // A folder that cannot be opened or read adds no matches, and the others are still
                // tried.
                const auto entries = fd.isOpen() ? FolderFd::readEntries(fd.get()) : std::nullopt;
                if (!entries)
                    continue;
                for (const RawEntry& entry : *entries) {
                    // A name that does not decode exactly could not be named again: never a match.
                    const std::optional<QString> name = FolderFd::decodeExactly(entry.name);
                    if (!name || isHiddenName(entry.name))
                        continue;
                    // A real folder only: links to folders are not followed.
                    if (entryIsFolder(fd.get(), entry))
                        next.append(join(folder, *name));
                }
            }
        } else if (component.contains(u'*')) {
            // "*" stands only for a whole component; a pattern like "/opt/a*" matches nothing at
            // all.
            return {};
        } else {
            for (const QString& folder : std::as_const(working)) {
                const QString joined = join(folder, component.toString());
                if (existsFollowingLinks(joined) && !hasSymlinkedPrefix(joined))
                    next.append(joined);
            }
        }
        if (next.isEmpty())
            return {};
        working = std::move(next);
    }
    QStringList result;
    for (const QString& candidate : std::as_const(working)) {
        if (!hasSymlinkedPrefix(candidate))
            result.append(candidate);
    }
    return result;
}

// Tests every prefix including the full path: for "/tmp/a/b" these are "/tmp", "/tmp/a" and
// "/tmp/a/b". A prefix that lstat cannot read does not count as a link, so callers check existence
// separately.
bool hasSymlinkedPrefix(const QString& path)
{
    QString prefix;
    for (const QStringView component : QStringView(path).split(u'/', Qt::SkipEmptyParts)) {
        prefix += u'/';
        prefix += component;
        struct stat st {};
        if (::lstat(native(prefix).constData(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode) && !allowedSymlinkPrefixes().contains(prefix))
            return true;
    }
    return false;
}

// Compared with a whole prefix, so a link at "/tmp" is accepted while one at "/tmp/a" is not.
const QStringList& allowedSymlinkPrefixes()
{
    static const QStringList prefixes{QStringLiteral("/var"), QStringLiteral("/tmp"), QStringLiteral("/etc")};
    return prefixes;
}

// Looks for a "Caches" component followed by "jetbrains", or by "google" and a name starting with
// "androidstudio", all ignoring case. "/x/Caches/Google/AndroidStudio1/y" matches; a path ending
// in "Caches" does not.
bool isInsideIDECache(const QString& path)
{
    const QList<QStringView> components = QStringView(QDir::cleanPath(path)).split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        if (components[i].compare(u"Caches", Qt::CaseInsensitive) != 0)
            continue;
        const QString next = components[i + 1].toString().toLower();
        if (next == QLatin1String("jetbrains"))
            return true;
        if (next == QLatin1String("google") && i + 2 < components.size() &&
            components[i + 2].toString().toLower().startsWith(QLatin1String("androidstudio")))
            return true;
    }
    return false;
}

// Network and read-only volumes are listed with their flags set, leaving it to trashDirectories to
// skip them.
QList<MountedVolume> mountedVolumes(const MountInfo& mounts)
{
    // Every mount a path reaches, whatever backs it: a Trash on a tmpfs or a FUSE mount is the user's too.
    QList<MountedVolume> volumes;
    for (const MountEntry& entry : mounts.visibleMounts()) {
        if (!entry.mountPointIsText())
            continue;
        MountedVolume volume;
        volume.url = QUrl::fromLocalFile(entry.mountPoint);
        volume.isLocal = !MountInfo::isNetworkFileSystem(entry.fsType);
        volume.isReadOnly = entry.readOnly();
        volumes.append(volume);
    }
    return volumes;
}

QStringList trashDirectories(const QList<MountedVolume>& volumes, uint uid)
{
    QStringList found;
    QSet<std::pair<dev_t, ino_t>> seen;
    for (const MountedVolume& volume : volumes) {
        if (!volume.isLocal || volume.isReadOnly)
            continue;
        const QString mountPoint = QDir::cleanPath(volume.url.toLocalFile());
        if (!mountPoint.startsWith(u'/'))
            continue;
        for (const QString& files : Trash::topdirTrashFolders(mountPoint, uid)) {
            // A file system mounted twice shows the same Trash twice.
            struct stat st {};
            // Device and inode together identify a folder, so the first path to it is kept and
            // later ones are dropped. A folder that lstat fails on is left out.
            if (::lstat(native(files).constData(), &st) == 0 && !seen.contains({st.st_dev, st.st_ino})) {
                seen.insert({st.st_dev, st.st_ino});
                found.append(files);
            }
        }
    }
    return found;
}

std::optional<FileIdentity> fileIdentity(const QString& path)
{
    const auto identity = fileIdentityOfPath(path);
    if (!identity)
        return std::nullopt;
    return *identity;
}

}  // namespace ScanPaths

}  // namespace tarnwick
