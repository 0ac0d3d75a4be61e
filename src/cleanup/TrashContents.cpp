#include "cleanup/TrashContents.h"

#include "apps/AppBundles.h"
#include "platform/fs/FileIdentity.h"
#include "apps/FlatpakInstallations.h"
#include "platform/fs/MountInfo.h"
#include "apps/RunningApps.h"
#include "scan/ScanFacts.h"
#include "scan/ScanPaths.h"

#include <QDir>
#include <QSet>

#include <unistd.h>

namespace tarnwick {
namespace {

QString folderOf(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    const qsizetype slash = clean.lastIndexOf(u'/');
    return slash <= 0 ? QStringLiteral("/") : clean.left(slash);
}

}  // namespace

TrashContents TrashContents::gather(const CleanupRuleSet& rules, const HomeDirectoryScope& scope, const RuleItem& item,
                                    const QList<ScanEngine::MatchedFile>& moved, const QString& userTrash,
                                    const std::shared_ptr<const MountInfo>& mounts)
{
    TrashContents contents;
    auto facts = std::make_shared<ScanFacts>(InstalledApps::system(), RunningApps::system(),
                                             FlatpakInstallations::system(), mounts);
    ScanEngine engine(rules, scope, {}, facts);
    QSet<QString> seen;
    for (const RuleAction& action : item.actions) {
        for (const ScanEngine::MatchedFile& file : engine.evaluate(item, action).matches) {
            if (!seen.contains(file.path)) {
                seen.insert(file.path);
                contents.entries.append(file);
            }
        }
    }
    contents.folders.append(QDir::cleanPath(userTrash));
    for (const QString& folder : ScanPaths::trashDirectories(ScanPaths::mountedVolumes(facts->mounts()), ::getuid()))
        if (!contents.folders.contains(folder))
            contents.folders.append(folder);
    // A Trash no rescan reaches (on a network mount, say) still holds what the clean put there. An entry the user
    // restored or replaced since is none of this run's business.
    for (const ScanEngine::MatchedFile& file : moved) {
        if (seen.contains(file.path) || !file.fileIdentity)
            continue;
        const auto now = fileIdentityOfPath(file.path);
        if (!now || !sameFile(*file.fileIdentity, *now))
            continue;
        seen.insert(file.path);
        contents.entries.append(file);
        if (const QString folder = folderOf(file.path); !contents.folders.contains(folder))
            contents.folders.append(folder);
    }
    return contents;
}

QList<ScanEngine::MatchedFile> TrashContents::stillThere(const QList<ScanEngine::MatchedFile>& moved)
{
    QList<ScanEngine::MatchedFile> there;
    for (const ScanEngine::MatchedFile& file : moved) {
        if (!file.fileIdentity)
            continue;
        if (const auto now = fileIdentityOfPath(file.path); now && sameFile(*file.fileIdentity, *now))
            there.append(file);
    }
    return there;
}

QStringList TrashContents::foldersOf(const QList<ScanEngine::MatchedFile>& moved)
{
    QStringList folders;
    for (const ScanEngine::MatchedFile& file : moved)
        if (const QString folder = folderOf(file.path); !folders.contains(folder))
            folders.append(folder);
    return folders;
}

QMap<QString, qint64> TrashContents::bytesByTrash(const QHash<QString, qint64>& freedBytesByPath)
{
    QMap<QString, qint64> bytes;
    for (auto it = freedBytesByPath.begin(); it != freedBytesByPath.end(); ++it)
        bytes[folderOf(it.key())] += it.value();
    return bytes;
}

}  // namespace tarnwick
