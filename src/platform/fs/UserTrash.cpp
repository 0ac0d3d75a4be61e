#include "platform/home/AppPaths.h"
#include "platform/fs/FolderFd.h"
#include "platform/fs/Trash.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace tarnwick::Trash {
namespace {

// Links followed on one walk, and steps in all (a folder made and removed again by someone else).
constexpr int kMostLinks = 40;
constexpr int kMostSteps = 4096;

// `home` is this process's own, as given or with the links on the way resolved.
bool isOwnHome(const QString& home)
{
    const QString own = AppPaths::homeFolder();
    if (home == own)
        return true;
    const QString real = QFileInfo(home).canonicalFilePath();
    return !real.isEmpty() && real == QFileInfo(own).canonicalFilePath();
}

std::optional<QString> dataHomeFromEnvironment(const QString& home)
{
    const QString named = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
    if (named.isEmpty() || !QDir::isAbsolutePath(named) || !isOwnHome(home))
        return std::nullopt;
    return QDir::cleanPath(named);
}

QString dataHomeOf(const QString& home)
{
    return dataHomeFromEnvironment(home).value_or(home + QStringLiteral("/.local/share"));
}

bool inside(const QString& path, const QString& root)
{
    return root == QLatin1String("/") ? path.startsWith(u'/') : (path == root || path.startsWith(root + u'/'));
}

std::expected<QString, int> realPathOf(const QString& path)
{
    char* real = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!real)
        return std::unexpected(errno);
    const QString result = QFile::decodeName(real);
    std::free(real);
    return result;
}

UniqueFd duplicate(int fd)
{
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// A walk down folder names from an open folder whose real path is known.
struct Walk {
    UniqueFd root;     // where the walk starts and where a followed link leads back to
    QString rootPath;  // its real path; empty: no link is followed
    bool create = false;
};

std::expected<UniqueFd, int> walkDown(const Walk& walk, QStringList parts, UniqueFd* deepest)
{
    UniqueFd fd = duplicate(walk.root.get());
    if (!fd)
        return std::unexpected(errno);
    QString here = walk.rootPath;
    int links = 0;
    for (int steps = 0; !parts.isEmpty(); ++steps) {
        if (steps > kMostSteps)
            return std::unexpected(ELOOP);
        const QString part = parts.takeFirst();
        const QByteArray name = QFile::encodeName(part);
        if (UniqueFd next(FolderFd::openFolderAt(fd.get(), name.constData())); next) {
            fd = std::move(next);
            here += (here.endsWith(u'/') ? QString() : QStringLiteral("/")) + part;
            continue;
        }
        const int error = errno;
        if (error == ENOENT) {
            if (!walk.create) {
                if (deepest)
                    *deepest = std::move(fd);
                return std::unexpected(ENOENT);
            }
            if (::mkdirat(fd.get(), name.constData(), 0700) != 0 && errno != EEXIST)
                return std::unexpected(errno);
            parts.prepend(part);
            continue;
        }
        struct stat st {};
        if ((error != ELOOP && error != ENOTDIR) ||
            ::fstatat(fd.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return std::unexpected(error);
        if (walk.rootPath.isEmpty() || ++links > kMostLinks)
            return std::unexpected(ELOOP);
        const auto target = realPathOf(here + u'/' + part);
        if (!target)
            return std::unexpected(target.error());
        // A link that leads out of the home is not the user's Trash, whatever it names.
        if (!inside(*target, walk.rootPath))
            return std::unexpected(ELOOP);
        // Down again from the root to where it leads, every step checked like the others.
        parts = target->mid(walk.rootPath.size()).split(u'/', Qt::SkipEmptyParts) + parts;
        fd = duplicate(walk.root.get());
        if (!fd)
            return std::unexpected(errno);
        here = walk.rootPath;
    }
    return fd;
}

std::expected<Walk, int> startAt(const QString& folder, bool followLinks, bool create)
{
    // The start may itself be reached through a link (a moved /home).
    Walk walk;
    walk.root = UniqueFd(FolderFd::openFolder(QFile::encodeName(folder), true));
    if (!walk.root)
        return std::unexpected(errno);
    if (followLinks) {
        const auto real = realPathOf(folder);
        if (!real)
            return std::unexpected(real.error());
        walk.rootPath = *real;
    }
    walk.create = create;
    return walk;
}

bool filesAndInfo(const std::expected<UniqueFd, int>& base, int* error)
{
    const auto fail = [error](int e) {
        if (error)
            *error = e;
        return false;
    };
    if (!base)
        return fail(base.error());
    for (const char* name : {"files", "info"}) {
        if (::mkdirat(base->get(), name, 0700) != 0 && errno != EEXIST)
            return fail(errno);
        if (!UniqueFd(FolderFd::openFolderAt(base->get(), name)))
            return fail(errno);
    }
    return true;
}

}  // namespace

QString userTrashBase(const QString& home)
{
    return dataHomeOf(QDir::cleanPath(home)) + QStringLiteral("/Trash");
}

std::expected<UniqueFd, int> openUserTrash(const QString& home, bool create, UniqueFd* deepest)
{
    const QString cleanHome = QDir::cleanPath(home);
    const QString dataHome = dataHomeOf(cleanHome);
    const QStringList trash{QStringLiteral("Trash")};
    if (inside(dataHome, cleanHome) && cleanHome != QLatin1String("/")) {
        auto walk = startAt(cleanHome, true, create);
        if (!walk)
            return std::unexpected(walk.error());
        const QStringList below = dataHome.mid(cleanHome.size()).split(u'/', Qt::SkipEmptyParts);
        return walkDown(*walk, below + trash, deepest);
    }
    // A data folder the user keeps elsewhere is taken as named, links included.
    auto walk = startAt(QStringLiteral("/"), true, create);
    if (!walk)
        return std::unexpected(walk.error());
    return walkDown(*walk, dataHome.split(u'/', Qt::SkipEmptyParts) + trash, deepest);
}

bool ensureUserTrash(const QString& home, int* error)
{
    return filesAndInfo(openUserTrash(home, true), error);
}

bool ensureHomeTrash(const QString& home, int* error)
{
    auto walk = startAt(QDir::cleanPath(home), false, true);
    if (!walk) {
        if (error)
            *error = walk.error();
        return false;
    }
    return filesAndInfo(
        walkDown(*walk, {QStringLiteral(".local"), QStringLiteral("share"), QStringLiteral("Trash")}, nullptr), error);
}

}  // namespace tarnwick::Trash
