#include "scan/ScanEngine.h"

#include "platform/AppBundles.h"
#include "platform/AppPaths.h"
#include "platform/MountInfo.h"
#include "platform/NativePath.h"
#include "platform/PackageFolders.h"
#include "rules/RuleStore.h"
#include "scan/SizeAccountant.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tarnwick {

namespace {

// An unencodable path (a NUL inside) becomes "", which no call can open.
QByteArray native(const QString& path) { return nativePath(path).value_or(QByteArray()); }

bool existsFollowingLinks(const QString& path)
{
    struct stat st {};
    return ::stat(native(path).constData(), &st) == 0;
}

bool isRealFolder(const QString& path)
{
    struct stat st {};
    return ::lstat(native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

QString join(const QString& folder, const QString& name)
{
    return folder == QLatin1String("/") ? u'/' + name : folder + u'/' + name;
}

QString lastComponent(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

QString extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot <= 0 ? QString() : name.mid(dot + 1);
}

struct DirEntry {
    QString name;
    unsigned char type = DT_UNKNOWN;
};

// The names in a folder (without "." and ".."), or none when it cannot be opened.
std::optional<std::vector<DirEntry>> readFolder(const QString& path, bool* readError = nullptr)
{
    DIR* dir = ::opendir(native(path).constData());
    if (!dir)
        return std::nullopt;
    std::vector<DirEntry> entries;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        entries.push_back({QFile::decodeName(name), entry->d_type});
        errno = 0;
    }
    if (errno != 0 && readError)
        *readError = true;
    ::closedir(dir);
    return entries;
}

bool entryIsFolder(const QString& path, unsigned char type)
{
    if (type == DT_DIR)
        return true;
    if (type != DT_UNKNOWN)
        return false;
    return isRealFolder(path);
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
    return QDir::cleanPath(AppPaths::homeFolder() + QStringLiteral("/.cache"));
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
QStringList withoutDangerousPaths(const QStringList& resolved, bool fromHome, const QString& homePath)
{
    QStringList homes{QDir::cleanPath(homePath)};
    if (const QString canonical = QFileInfo(homePath).canonicalFilePath(); !canonical.isEmpty() && canonical != homes[0])
        homes.append(canonical);
    const auto below = [](const QString& path, const QString& folder) {
        return path == folder || path.startsWith(folder == QLatin1String("/") ? folder : folder + u'/');
    };
    QStringList kept;
    for (const QString& path : resolved) {
        QString judged = path;
        bool inHome = false;
        bool holdsHome = false;
        for (const QString& h : std::as_const(homes)) {
            if (below(path, h)) {
                judged = u'~' + path.mid(h.size());
                inHome = true;
                break;
            }
            holdsHome = holdsHome || below(h, path);
        }
        if ((fromHome && !inHome) || holdsHome || RuleStore::isDangerousPath(judged))
            continue;
        const auto holds = [&judged, &below](const QString& folder) { return below(folder, judged); };
        if (std::any_of(RuleStore::dangerousFolders().cbegin(), RuleStore::dangerousFolders().cend(), holds))
            continue;
        kept.append(path);
    }
    return kept;
}

}  // namespace

const QStringList& ScanEngine::allowedSymlinkPrefixes()
{
    static const QStringList prefixes{QStringLiteral("/var"), QStringLiteral("/tmp"), QStringLiteral("/etc")};
    return prefixes;
}

QStringList ScanEngine::resolve(const RulePath& path) const
{
    if (path.type == PathKind::special) {
        if (!path.specialKind)
            return {};
        if (*path.specialKind == QLatin1String("SystemTempDir")) {
            if (!path.value1)
                return {};
            return systemTempDirectories(path.specialScope.value_or(QStringLiteral("both")), *path.value1);
        }
        if (*path.specialKind == QLatin1String("MountedVolumeTrash"))
            return mountedVolumeTrashDirectories();
        return {};
    }
    // A top-level "*" ranges over every system root; nothing below it can be vetted.
    const QString cleaned = QDir::cleanPath(path.value);
    if (cleaned == QLatin1String("/*") || cleaned.startsWith(QLatin1String("/*/")))
        return {};
    const std::optional<QString> home = m_home.homeFolder();
    return withoutDangerousPaths(expandPath(path.value, home), path.value.startsWith(u'~'),
                                 home && !home->isEmpty() ? *home : AppPaths::homeFolder());
}

QStringList ScanEngine::systemTempDirectories(const QString& scope, const QString& subpath) const
{
    const bool cache = scope == QLatin1String("C") || scope == QLatin1String("both");
    const bool temp = scope == QLatin1String("T") || scope == QLatin1String("both");
    if ((!cache && !temp) || !isPlainRelativePath(subpath))
        return {};
    QStringList found;
    const auto keep = [&found](const QString& base, const QString& sub) {
        // Shared temporary folders hold other users' things too: only our own folder counts.
        const QString candidate = QDir::cleanPath(base + u'/' + sub);
        struct stat st {};
        if (::lstat(native(candidate).constData(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == ::getuid())
            found.append(candidate);
    };
    if (cache)
        keep(xdgCacheFolder(), subpath);
    if (temp)
        keep(temporaryFolder(), subpath);
    return found;
}

QList<ScanEngine::MountedVolume> ScanEngine::mountedVolumes(const MountInfo& mounts)
{
    QList<MountedVolume> volumes;
    for (const MountEntry& entry : mounts.volumes()) {
        MountedVolume volume;
        volume.url = QUrl::fromLocalFile(entry.mountPoint);
        volume.isLocal = entry.isBlockDevice() && !MountInfo::isNetworkFileSystem(entry.fsType);
        volume.isReadOnly = entry.readOnly();
        volumes.append(volume);
    }
    return volumes;
}

QStringList ScanEngine::mountedVolumeTrashDirectories() const
{
    return trashDirectories(mountedVolumes(*MountInfo::system()), ::getuid());
}

QStringList ScanEngine::trashDirectories(const QList<MountedVolume>& volumes, uint uid)
{
    QStringList found;
    for (const MountedVolume& volume : volumes) {
        if (!volume.isLocal || volume.isReadOnly)
            continue;
        const QString mountPoint = QDir::cleanPath(volume.url.toLocalFile());
        if (!mountPoint.startsWith(u'/') || mountPoint == QLatin1String("/"))
            continue;
        // The per-user Trash of a volume must be real folders, not links to somewhere else.
        const QString trashRoot = mountPoint + QStringLiteral("/.Trash-") + QString::number(uid);
        const QString files = trashRoot + QStringLiteral("/files");
        if (isRealFolder(trashRoot) && isRealFolder(files))
            found.append(files);
    }
    return found;
}

QStringList ScanEngine::expandPath(const QString& text, const std::optional<QString>& home)
{
    const QString homePath = home && !home->isEmpty() ? *home : AppPaths::homeFolder();
    QString expanded = text;
    if (text == QLatin1String("~"))
        expanded = homePath;
    else if (text.startsWith(QLatin1String("~/")))
        expanded = homePath + text.mid(1);
    // A rule path never depends on the working folder.
    if (!expanded.startsWith(u'/'))
        return {};
    const QString path = QDir::cleanPath(expanded);
    if (path.contains(u'*'))
        return glob(path);
    if (existsFollowingLinks(path) && !hasSymlinkedPrefix(path))
        return {path};
    return {};
}

QStringList ScanEngine::glob(const QString& path)
{
    QStringList working{QStringLiteral("/")};
    for (const QStringView component : QStringView(path).split(u'/', Qt::SkipEmptyParts)) {
        QStringList next;
        if (component == u"*") {
            for (const QString& folder : std::as_const(working)) {
                const auto entries = readFolder(folder);
                if (!entries)
                    continue;
                for (const DirEntry& entry : *entries) {
                    if (entry.name.startsWith(u'.'))
                        continue;
                    const QString joined = join(folder, entry.name);
                    // A real folder only: links to folders are not followed.
                    if (isRealFolder(joined))
                        next.append(joined);
                }
            }
        } else if (component.contains(u'*')) {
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

bool ScanEngine::hasSymlinkedPrefix(const QString& path)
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

bool ScanEngine::isInsideIDECache(const QString& path)
{
    const QList<QStringView> components = QStringView(QDir::cleanPath(path)).split(u'/', Qt::SkipEmptyParts);
    for (qsizetype i = 0; i + 1 < components.size(); ++i) {
        if (components[i].compare(u"Caches", Qt::CaseInsensitive) != 0)
            continue;
        const QString next = components[i + 1].toString().toLower();
        if (next == QLatin1String("jetbrains"))
            return true;
        if (next == QLatin1String("google") && i + 2 < components.size()
            && components[i + 2].toString().toLower().startsWith(QLatin1String("androidstudio")))
            return true;
    }
    return false;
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

    const auto top = readFolder(path);
    if (!top) {
        if (existsFollowingLinks(path))
            unreadable();
        return {};
    }

    QStringList listed;
    if (level > 0) {
        for (const DirEntry& entry : *top) {
            if (!includeHidden && entry.name.startsWith(u'.'))
                continue;
            listed.append(join(path, entry.name));
        }
        return listed;
    }

    // Depth first, a folder before its contents; links and packages are entries, never entered.
    struct Frame {
        QString folder;
        std::vector<DirEntry> entries;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back({path, std::move(*top), 0});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next >= frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        const DirEntry entry = std::move(frame.entries[frame.next++]);
        if (!includeHidden && entry.name.startsWith(u'.'))
            continue;
        if (isCancelled())
            return listed;
        const QString entryPath = join(frame.folder, entry.name);
        listed.append(entryPath);
        if (!entryIsFolder(entryPath, entry.type) || isPackageFolderName(entry.name))
            continue;
        bool readError = false;
        auto children = readFolder(entryPath, &readError);
        if (!children || readError)
            unreadable();
        if (children)
            stack.push_back({entryPath, std::move(*children), 0});
    }
    return listed;
}

std::optional<FileCandidate> ScanEngine::makeCandidate(const QString& path, bool measuringSizes) const
{
    if (isInsideIDECache(path))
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
        const SizeAccountant::Usage usage = SizeAccountant::measure(path);
        candidate.sizeKB = usage.allocatedBytes / 1024;
        candidate.logicalKB = usage.logicalBytes / 1024;
        if (candidate.isDirectory) {
            const auto entries = readFolder(path);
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
