#include "scan/ScanEngine.h"
#include "scan/ScanPaths.h"
#include "scan/ScanPathsDetail.h"

#include "apps/AppBundles.h"
#include "platform/home/AppPaths.h"
#include "platform/fs/FileIdentity.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/MountInfo.h"
#include "platform/fs/PackageFolders.h"
#include "rules/RuleStore.h"
#include "scan/ScanFacts.h"
#include "scan/SizeAccountant.h"
#include "scan/XdgBaseFolders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tarnwick {

namespace {

using namespace scan_detail;

QString lastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QString extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot <= 0 ? QString() : name.mid(dot + 1);
}

using FolderFd::RawEntry;

bool sameFile(int fd, dev_t device, ino_t inode)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// A "special" sub-path is only ever a plain relative path below its folder.
bool isPlainRelativePath(const QString& subpath)
{
    if (subpath.isEmpty() || subpath.startsWith(u'/'))
        return false;
    for (const QStringView component : QStringView(subpath).split(u'/')) {
        if (component.isEmpty() || component == u"." || component == u"..")
            return false;
    }
    return true;
}

QString xdgCacheFolder()
{
    const QString configured = qEnvironmentVariable("XDG_CACHE_HOME");
    if (configured.startsWith(u'/'))
        return QDir::cleanPath(configured);
    return ScanPaths::canonicalFolder(AppPaths::homeFolder()) + QStringLiteral("/.cache");
}

QString temporaryFolder()
{
    const QString configured = qEnvironmentVariable("TMPDIR");
    if (configured.startsWith(u'/'))
        return QDir::cleanPath(configured);
    return QStringLiteral("/tmp");
}

// A second check behind validation, for rule sets it never saw: a resolved path that is, lies below or
// holds a dangerous folder is dropped, and so is a "~" path that left the home. Below the home a path is
// judged in its "~/" form, elsewhere as it stands.
// A followed XDG base folder's target stands for that folder: what lies below it is judged in the base
// folder's "~/" form.
QStringList withoutDangerousPaths(const QStringList& resolved, bool fromHome, const QString& homePath,
                                  const XdgBaseFolders& bases)
{
    // The home comes in its canonical form, which the paths were expanded from: resolving it again for
    // every rule path only read its links once more.
    QList<std::pair<QString, QString>> homes = bases.targets();
    homes.append({QDir::cleanPath(homePath), QStringLiteral("~")});
    const auto below = [](const QString& path, const QString& folder) {
        return path == folder || path.startsWith(folder == QLatin1String("/") ? folder : folder + u'/');
    };
    const QStringList dangerous = RuleStore::dangerousFolders();
    QStringList kept;
    for (const QString& path : resolved) {
        QString judged = path;
        bool inHome = false;
        bool holdsHome = false;
        for (const auto& [h, tilde] : std::as_const(homes)) {
            if (below(path, h)) {
                judged = tilde + path.mid(h.size());
                inHome = true;
                break;
            }
            holdsHome = holdsHome || (tilde == u'~' && below(h, path));
        }
        if ((fromHome && !inHome) || holdsHome || RuleStore::isDangerousPath(judged))
            continue;
        const auto holds = [&judged, &below](const QString& folder) { return below(folder, judged); };
        if (std::any_of(dangerous.cbegin(), dangerous.cend(), holds))
            continue;
        kept.append(path);
    }
    return kept;
}

}  // namespace

QStringList ScanEngine::resolve(const RulePath& path, QStringList* unfollowed) const
{
    const auto note = [unfollowed](const QString& folder) {
        if (unfollowed && !unfollowed->contains(folder))
            unfollowed->append(folder);
    };
    if (path.type == PathKind::special) {
        if (!path.specialKind)
            return {};
        if (*path.specialKind == QLatin1String("SystemTempDir")) {
            if (!path.value1)
                return {};
        {
            const QString scope = path.specialScope.value_or(QStringLiteral("both"));
            if (scope == QLatin1String("C") || scope == QLatin1String("both")) {
                if (const auto base = xdgBases_->unfollowed(xdgCacheFolder()))
                    note(*base);
            }
            return systemTempDirectories(scope, *path.value1);
        }
        }
        if (*path.specialKind == QLatin1String("MountedVolumeTrash"))
            return mountedVolumeTrashDirectories();
        return {};
    }
    // A top-level "*" ranges over every system root; nothing below it can be vetted.
    const QString cleaned = QDir::cleanPath(path.value);
    if (cleaned == QLatin1String("/*") || cleaned.startsWith(QLatin1String("/*/")))
        return {};
    const QString homePath =
        homeFolder_ && !homeFolder_->isEmpty() ? *homeFolder_ : ScanPaths::canonicalFolder(AppPaths::homeFolder());
    if (path.value.startsWith(u'~')) {
        if (const auto base = xdgBases_->unfollowed(QDir::cleanPath(ScanPaths::expandTilde(path.value, homePath))))
            note(*base);
    }
    return withoutDangerousPaths(ScanPaths::expandPath(path.value, homeFolder_, xdgBases_.get()),
                                 path.value.startsWith(u'~'), homePath, *xdgBases_);
}

QString ScanEngine::displayPath(const QString& path) const
{
    for (const auto& [target, tilde] : xdgBases_->targets()) {
        if (path == target || path.startsWith(target + u'/'))
            return tilde + path.mid(target.size());
    }
    const QString home = homeFolder_ ? *homeFolder_ : QString();
    if (!home.isEmpty() && home != u'/' && (path == home || path.startsWith(home + u'/')))
        return u'~' + path.mid(home.size());
    return path;
}

QStringList ScanEngine::systemTempDirectories(const QString& scope, const QString& subpath) const
{
    const bool cache = scope == QLatin1String("C") || scope == QLatin1String("both");
    const bool temp = scope == QLatin1String("T") || scope == QLatin1String("both");
    if ((!cache && !temp) || !isPlainRelativePath(subpath))
        return {};
    QStringList found;
    const auto keep = [&found](const QString& base, const QString& sub) {
        // Shared temporary folders hold other users' things too, and anyone may have made a folder
        // or a link on the way: every component below the base must be a real folder of ours.
        UniqueFd fd(FolderFd::openFolder(native(base), true));
        for (const QStringView component : QStringView(sub).split(u'/')) {
            if (!fd.isOpen())
                return;
            fd.reset(FolderFd::openFolderAt(fd.get(), native(component.toString()).constData()));
            struct stat st {};
            if (!fd.isOpen() || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid())
                return;
        }
        found.append(QDir::cleanPath(base + u'/' + sub));
    };
    // A linked cache folder counts only where the run resolved it.
    if (cache && !xdgBases_->unfollowed(xdgCacheFolder()))
        keep(xdgBases_->followed(xdgCacheFolder()), subpath);
    if (temp)
        keep(temporaryFolder(), subpath);
    return found;
}

QStringList ScanEngine::mountedVolumeTrashDirectories() const
{
    return ScanPaths::trashDirectories(ScanPaths::mountedVolumes(facts_->mounts()), ::getuid());
}

QStringList ScanEngine::enumerate(const QString& path, qint64 level, bool includeHidden,
                                  const std::function<void()>& onUnreadable) const
{
    const auto unreadable = [&onUnreadable] {
        if (onUnreadable)
            onUnreadable();
    };
    if (level == 0)
        return existsFollowingLinks(path) ? QStringList{path} : QStringList{};

    // Everything below is reached through descriptors from the listed folder, by the names the file
    // system gives; a name is turned into text only to be reported, and only when the text names
    // exactly that entry again. Entries whose text would not (undecodable names, paths beyond
    // PATH_MAX) are left out and not entered, and the listing says it is incomplete; the sizes of
    // the folders holding them still count them.
    UniqueFd top(openLocation(path));
    bool readError = false;
    auto topEntries = top.isOpen() ? FolderFd::readEntries(top.get(), &readError) : std::nullopt;
    // What is mounted below the location is another file system's: its mount point is listed, never entered.
    const auto topMount = top.isOpen() ? mountIdOf(top.get()) : std::unexpected(EBADF);
    if (!topEntries) {
        if (existsFollowingLinks(path))
            unreadable();
        return {};
    }
    if (readError)
        unreadable();

    // The text path of an entry, when it can serve to name it again.
    const auto nameable = [&](const QString& folder, const RawEntry& entry) -> std::optional<QString> {
        const std::optional<QString> name = FolderFd::decodeExactly(entry.name);
        if (!name)
            return std::nullopt;
        QString joined = join(folder, *name);
        if (native(joined).size() >= PATH_MAX)
            return std::nullopt;
        return joined;
    };

    QStringList listed;
    if (level > 0) {
        for (const RawEntry& entry : *topEntries) {
            if (!includeHidden && isHiddenName(entry.name))
                continue;
            if (std::optional<QString> entryPath = nameable(path, entry))
                listed.append(std::move(*entryPath));
            else
                unreadable();
        }
        return listed;
    }

    // Depth first, a folder before its contents; links and packages are entries, never entered.
    // Only the innermost folders keep their descriptors; an outer one is opened again from its
    // child ("..") and checked to be the same folder.
    constexpr size_t openFrames = 32;
    struct Frame {
        UniqueFd fd;
        QString folder;
        std::vector<RawEntry> entries;
        size_t next = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::vector<Frame> stack;
    const auto pushFrame = [&stack](UniqueFd fd, QString folder, std::vector<RawEntry> entries) {
        struct stat st {};
        ::fstat(fd.get(), &st);
        stack.push_back({std::move(fd), std::move(folder), std::move(entries), 0, st.st_dev, st.st_ino});
        if (stack.size() > openFrames)
            stack[stack.size() - openFrames - 1].fd.reset();
    };
    pushFrame(std::move(top), path, std::move(*topEntries));
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.entries.size()) {
            UniqueFd finished = std::move(frame.fd);
            stack.pop_back();
            if (!stack.empty() && !stack.back().fd.isOpen()) {
                Frame& parent = stack.back();
                parent.fd.reset(FolderFd::openFolderAt(finished.get(), ".."));
                if (!parent.fd.isOpen() || !sameFile(parent.fd.get(), parent.device, parent.inode)) {
                    // The tree moved under the walk: what is left of that folder cannot be trusted.
                    parent.fd.reset();
                    parent.next = parent.entries.size();
                    unreadable();
                }
            }
            continue;
        }
        const RawEntry entry = std::move(frame.entries[frame.next++]);
        if (!includeHidden && isHiddenName(entry.name))
            continue;
        if (isCancelled())
            return listed;
        std::optional<QString> entryPath = nameable(frame.folder, entry);
        if (!entryPath) {
            unreadable();
            continue;
        }
        listed.append(*entryPath);
        if (!entryIsFolder(frame.fd.get(), entry) || isPackageFolderName(lastComponent(*entryPath)))
            continue;
        UniqueFd child(FolderFd::openFolderAt(frame.fd.get(), entry.name.constData()));
        if (child.isOpen() && topMount) {
            if (const auto mount = mountIdOf(child.get()); mount && *mount != *topMount)
                continue;
        }
        bool childError = false;
        auto children = child.isOpen() ? FolderFd::readEntries(child.get(), &childError) : std::nullopt;
        if (!children || childError)
            unreadable();
        if (children)
            pushFrame(std::move(child), std::move(*entryPath), std::move(*children));
    }
    return listed;
}

std::optional<FileCandidate> ScanEngine::makeCandidate(const QString& path, bool measuringSizes,
                                                       QString* unreadable) const
{
    if (ScanPaths::isInsideIDECache(path))
        return std::nullopt;
    struct stat st {};
    if (::lstat(native(path).constData(), &st) != 0)
        return std::nullopt;

    FileCandidate candidate;
    candidate.url = QUrl::fromLocalFile(path);
    candidate.path = path;
    candidate.name = lastComponent(path);
    candidate.isDirectory = S_ISDIR(st.st_mode);
    if (measuringSizes) {
        const SizeAccountant::Measurement measured = SizeAccountant::measureReporting(path);
        const SizeAccountant::Usage& usage = measured.usage;
        if (unreadable && !measured.complete && measured.item)
            *unreadable = measured.unreadable;
        candidate.sizeKB = usage.allocatedBytes / 1024;
        candidate.logicalKB = usage.logicalBytes / 1024;
        candidate.keptBytes = measured.keptByOtherNames;
        candidate.sharedFiles = measured.sharedFiles;
        if (candidate.isDirectory) {
            const UniqueFd fd(FolderFd::openFolder(native(path)));
            const auto entries = fd.isOpen() ? FolderFd::readEntries(fd.get()) : std::nullopt;
            candidate.subfileCount = entries ? qint64(entries->size()) : 0;
        }
    }
    const qint64 modifiedMs = qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
    const qint64 ageSeconds = (QDateTime::currentMSecsSinceEpoch() - modifiedMs) / 1000;
    candidate.fileAgeDays = ageSeconds > 0 ? ageSeconds / 86400 : 0;

    const QString extension = extensionOf(candidate.name);
    if (extension.compare(QLatin1String("app"), Qt::CaseInsensitive) == 0) {
        if (auto identifier = AppBundles::bundleIdentifier(path))
            candidate.bundleId = *identifier;
    }
    if (extension == QLatin1String("lproj"))
        candidate.languageKey = candidate.name.left(candidate.name.size() - extension.size() - 1);
    return candidate;
}

}  // namespace tarnwick
