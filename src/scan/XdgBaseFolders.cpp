#include "scan/XdgBaseFolders.h"

#include "platform/home/UserDirs.h"
#include "scan/ScanPaths.h"

#include <QDir>

namespace tarnwick {
namespace {

bool startsWithFolder(const QString& path, const QString& folder)
{
    return path == folder || path.startsWith(folder + u'/');
}

}  // namespace

XdgBaseFolders XdgBaseFolders::of(const QString& home)
{
    XdgBaseFolders bases;
    const QString base = QDir::cleanPath(home);
    if (base.isEmpty() || base == u'/')
        return bases;
    const QString cache = ScanPaths::homeCacheFolder(base);
    const std::pair<QString, QString> folders[] = {
        {cache, u'~' + cache.mid(base.size())},
        {base + QStringLiteral("/.config"), QStringLiteral("~/.config")},
        {base + QStringLiteral("/.local/share"), QStringLiteral("~/.local/share")},
        {base + QStringLiteral("/.local/state"), QStringLiteral("~/.local/state")},
    };
    for (const auto& [path, tilde] : folders) {
        const UserDirs::WalkRoot walk = UserDirs::walkRoot(base, path);
        // A real folder, or none, is what every rule expects: nothing to resolve.
        if (walk.kind == UserDirs::WalkRoot::Kind::absent ||
            (walk.kind == UserDirs::WalkRoot::Kind::folder && walk.path == path))
            continue;
        if (walk.kind == UserDirs::WalkRoot::Kind::folder) {
            bases.linked_.append({path, tilde, walk.path});
            bases.targets_.append({walk.path, tilde});
        } else {
            bases.linked_.append({path, tilde, std::nullopt});
        }
    }
    return bases;
}

QString XdgBaseFolders::followed(const QString& path) const
{
    for (const Base& base : linked_) {
        if (base.target && startsWithFolder(path, base.path))
            return *base.target + path.mid(base.path.size());
    }
    return path;
}

std::optional<QString> XdgBaseFolders::unfollowed(const QString& path) const
{
    for (const Base& base : linked_) {
        if (!base.target && startsWithFolder(path, base.path))
            return base.tilde;
    }
    return std::nullopt;
}

}  // namespace tarnwick
