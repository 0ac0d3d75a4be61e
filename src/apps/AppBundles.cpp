#include "apps/AppBundles.h"

#include "platform/home/AppPaths.h"
#include "apps/DesktopEntryIndex.h"
#include "apps/FlatpakInstallations.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/NativePath.h"
#include "platform/fs/PackageFolders.h"
#include "platform/data/Plist.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

#include <dirent.h>
#include <sys/stat.h>

#include <vector>

namespace tarnwick {

namespace {

QString lowerExtension(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return {};
    return name.mid(dot + 1).toLower();
}

void walk(const QString& folder, QStringList& found)
{
    DIR* dir = opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return;
    std::vector<QString> subfolders;
    while (dirent* entry = readdir(dir)) {
        // A name that does not decode exactly could not be named again by its text.
        const std::optional<QString> decoded = FolderFd::decodeExactly(QByteArray(entry->d_name));
        if (!decoded || decoded->startsWith(u'.'))
            continue;
        const QString& name = *decoded;
        const QString path = folder == QLatin1String("/") ? u'/' + name : folder + u'/' + name;
        struct stat st {};
        if (lstat(QFile::encodeName(path).constData(), &st) != 0)
            continue;
        // A link named like a bundle stands for the application it points to; it is never entered.
        if (S_ISLNK(st.st_mode) && lowerExtension(name) == QLatin1String("app"))
            found.append(path);
        if (!S_ISDIR(st.st_mode))
            continue;
        subfolders.push_back(path);
    }
    closedir(dir);
    for (const QString& path : subfolders) {
        const QString name = path.section(u'/', -1);
        if (lowerExtension(name) == QLatin1String("app"))
            found.append(path);
        if (!isPackageFolderName(name))
            walk(path, found);
    }
}

}  // namespace

bool AppBundles::hasAppExtension(const QString& path)
{
    QString name = path;
    while (name.endsWith(u'/') && name.size() > 1)
        name.chop(1);
    return lowerExtension(name.section(u'/', -1)) == QLatin1String("app");
}

std::optional<QString> AppBundles::bundleIdentifier(const QString& appPath)
{
    const auto plist = Plist::readFile(appPath + QStringLiteral("/Contents/Info.plist"));
    if (!plist || plist->typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariant id = plist->toMap().value(QStringLiteral("CFBundleIdentifier"));
    if (id.typeId() != QMetaType::QString)
        return std::nullopt;
    return id.toString();
}

std::optional<QString> AppBundles::bundleOfExecutable(const QString& executablePath)
{
    static const QString marker = QStringLiteral(".app/Contents/MacOS/");
    const qsizetype at = executablePath.lastIndexOf(marker, -1, Qt::CaseInsensitive);
    if (at < 0)
        return std::nullopt;
    const QString bundle = executablePath.left(at + 4);
    // The bundle's own name must not be empty ("/.app").
    if (bundle.section(u'/', -1).size() <= 4)
        return std::nullopt;
    return bundle;
}

QStringList AppBundles::findBundles(const QString& root)
{
    QStringList found;
    struct stat st {};
    const auto native = nativePath(root);
    if (!native || lstat(native->constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return found;
    walk(root, found);
    return found;
}

QStringList AppBundles::standardApplicationFolders(const QString& home)
{
    return {QStringLiteral("/Applications"), QStringLiteral("/System/Applications"),
            QDir::cleanPath(home + QStringLiteral("/Applications"))};
}

FileSystemInstalledApps::FileSystemInstalledApps(QStringList searchFolders, LinuxSources sources)
    : searchFolders_(std::move(searchFolders)), linux_(sources)
{
}

namespace {

// A launcher entry stands for an installed app when its program (or TryExec) is there.
bool isInstalledEntry(const DesktopEntry& entry, const QStringList& searchPath)
{
    if (!entry.isVisibleApplication())
        return false;
    const QString program =
        DesktopEntries::locateProgram(entry.tryExec.isEmpty() ? entry.program() : entry.tryExec, searchPath);
    return !program.isEmpty() && QFileInfo::exists(program);
}

}  // namespace

QStringList FileSystemInstalledApps::linuxPaths(const QString& identifier) const
{
    QStringList paths;
    if (linux_.flatpaks)
        for (const FlatpakApp& app : linux_.flatpaks->find(identifier))
            paths << app.deployPath;
    if (linux_.desktopEntries) {
        const QStringList searchPath = DesktopEntries::defaultSearchPath();
        for (const DesktopEntry& entry : linux_.desktopEntries->entries())
            if (entry.knownIds().contains(identifier) && isInstalledEntry(entry, searchPath))
                paths << entry.path;
    }
    return paths;
}

QStringList FileSystemInstalledApps::bundleIdentifiersUnder(const QString& root) const
{
    QStringList ids;
    for (const QString& bundle : AppBundles::findBundles(root)) {
        if (auto id = AppBundles::bundleIdentifier(bundle); id && !id->isEmpty())
            ids.append(*id);
    }
    return ids;
}

QStringList FileSystemInstalledApps::folders() const
{
    return searchFolders_.isEmpty() ? AppBundles::standardApplicationFolders(AppPaths::homeFolder()) : searchFolders_;
}

QHash<QString, QStringList> FileSystemInstalledApps::applicationPathsByIdentifier() const
{
    QHash<QString, QStringList> paths;
    for (const QString& folder : folders()) {
        for (const QString& bundle : AppBundles::findBundles(folder)) {
            if (auto id = AppBundles::bundleIdentifier(bundle); id && !id->isEmpty())
                paths[*id].append(bundle);
        }
    }
    if (linux_.flatpaks)
        for (const FlatpakApp& app : linux_.flatpaks->apps())
            paths[app.id].append(app.deployPath);
    if (linux_.desktopEntries) {
        const QStringList searchPath = DesktopEntries::defaultSearchPath();
        for (const DesktopEntry& entry : linux_.desktopEntries->entries())
            if (isInstalledEntry(entry, searchPath))
                for (const QString& id : entry.knownIds())
                    paths[id].append(entry.path);
    }
    return paths;
}

QStringList FileSystemInstalledApps::applicationPaths(const QString& bundleIdentifier) const
{
    QStringList paths;
    if (bundleIdentifier.isEmpty())
        return paths;
    for (const QString& folder : folders()) {
        for (const QString& bundle : AppBundles::findBundles(folder)) {
            if (AppBundles::bundleIdentifier(bundle) == bundleIdentifier)
                paths.append(bundle);
        }
    }
    return paths + linuxPaths(bundleIdentifier);
}

const InstalledApps& InstalledApps::system()
{
    static const FileSystemInstalledApps instance(
        {}, {.flatpaks = &FlatpakInstallations::system(), .desktopEntries = &DesktopEntryIndex::system()});
    return instance;
}

}  // namespace tarnwick
