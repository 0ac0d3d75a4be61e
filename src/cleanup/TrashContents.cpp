#include "cleanup/TrashContents.h"

#include "apps/AppBundles.h"
#include "platform/fs/FileIdentity.h"
#include "apps/FlatpakInstallations.h"
#include "platform/fs/MountInfo.h"
#include "apps/RunningApps.h"
#include "scan/ScanFacts.h"
#include "scan/ScanPaths.h"
#include "scan/SpecialScanSupport.h"

#include <QDir>
#include <QFileInfo>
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
    // One entry once, by identity: a link on the way to a Trash gives it another path in the rescan than
    // the one the clean recorded.
    QSet<QString> seen;
    QSet<std::pair<qint64, quint64>> seenFiles;
    const auto add = [&](const ScanEngine::MatchedFile& file) {
        if (seen.contains(file.path))
            return false;
        if (file.fileIdentity) {
            const std::pair<qint64, quint64> key{file.fileIdentity->device, file.fileIdentity->inode};
            if (seenFiles.contains(key))
                return false;
            seenFiles.insert(key);
        }
        seen.insert(file.path);
        contents.entries.append(file);
        return true;
    };
    for (const RuleAction& action : item.actions)
        for (const ScanEngine::MatchedFile& file : engine.evaluate(item, action).matches)
            add(file);
    // The user's Trash folder reached through a link of the user's inside the home: the rescan follows no
    // link below the base folders, so its entries are taken here, as the Trash the clean moved them to.
    if (const std::optional<QString> home = engine.homeFolder()) {
        const QString real = QFileInfo(userTrash).canonicalFilePath();
        const QString realHome = QFileInfo(*home).canonicalFilePath();
        if (!real.isEmpty() && !realHome.isEmpty() && real != QDir::cleanPath(userTrash) &&
            real.startsWith(realHome + u'/'))
            for (const QString& name :
                 QDir(real).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
                add(SpecialScanSupport::measuredMatch(real + u'/' + name,
                                                      SpecialScanSupport::isFolder(real + u'/' + name)));
    }
    contents.folders.append(QDir::cleanPath(userTrash));
    for (const QString& folder : ScanPaths::trashDirectories(ScanPaths::mountedVolumes(facts->mounts()), ::getuid()))
        if (!contents.folders.contains(folder))
            contents.folders.append(folder);
    // A Trash no rescan reaches (on a network mount, say) still holds what the clean put there. An entry the user
    // restored or replaced since is none of this run's business.
    for (const ScanEngine::MatchedFile& file : moved) {
        if (!file.fileIdentity)
            continue;
        const auto now = fileIdentityOfPath(file.path);
        if (!now || !sameFile(*file.fileIdentity, *now) || !add(file))
            continue;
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
