/*
 * Works out one user's base folders from environment variables by text alone: paths are cleaned,
 * but no link is resolved. forHome passes each user folder through isStrictlyWithin, so an
 * unsuitable value falls back to its default instead of failing.
 */
#include "platform/home/XdgDirs.h"

#include <QDir>

namespace tarnwick {

bool isWithin(const QString& path, const QString& folder)
{
    const QString p = QDir::cleanPath(path);
    const QString f = QDir::cleanPath(folder);
    return p == f || isStrictlyWithin(p, f);
}

bool isStrictlyWithin(const QString& path, const QString& folder)
{
    const QString p = QDir::cleanPath(path);
    QString f = QDir::cleanPath(folder);
    // The slash ends the prefix at a folder boundary, so /home/ann2 is not below /home/ann. The
    // root folder already has one, and a second would match nothing.
    if (!f.endsWith(u'/'))
        f += u'/';
    return p.size() > f.size() && p.startsWith(f);
}

XdgDirs XdgDirs::forHome(const QString& home, const Lookup& lookup)
{
    const Lookup read = lookup ? lookup : [](const char* name) { return qEnvironmentVariable(name); };
    XdgDirs dirs;
    dirs.home = QDir::cleanPath(home);
    const auto inside = [&](const char* name, const QString& fallback) {
        const QString value = read(name);
        // isStrictlyWithin cleans the value first, so /home/ann/../bob is judged as /home/bob and
        // refused for the home /home/ann.
        if (!value.isEmpty() && QDir::isAbsolutePath(value) && isStrictlyWithin(value, dirs.home))
            return QDir::cleanPath(value);
        return dirs.home + u'/' + fallback;
    };
    dirs.configHome = inside("XDG_CONFIG_HOME", QStringLiteral(".config"));
    dirs.dataHome = inside("XDG_DATA_HOME", QStringLiteral(".local/share"));
    dirs.cacheHome = inside("XDG_CACHE_HOME", QStringLiteral(".cache"));
    dirs.stateHome = inside("XDG_STATE_HOME", QStringLiteral(".local/state"));
    // Order is kept, since earlier folders come first in a search.
    for (const QString& dir : read("XDG_DATA_DIRS").split(u':', Qt::SkipEmptyParts))
        if (QDir::isAbsolutePath(dir) && !dirs.dataDirs.contains(QDir::cleanPath(dir)))
            dirs.dataDirs << QDir::cleanPath(dir);
    if (dirs.dataDirs.isEmpty())
        dirs.dataDirs = {QStringLiteral("/usr/local/share"), QStringLiteral("/usr/share")};
    return dirs;
}

}  // namespace tarnwick
