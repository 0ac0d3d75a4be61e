#include "platform/home/UserDirs.h"

#include "platform/fs/UniqueFd.h"
#include "platform/fs/StoredFile.h"

#include <QDir>
#include <QFile>

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::UserDirs {
namespace {

// The file is a handful of lines; anything bigger is not one xdg-user-dirs wrote.
constexpr qint64 maxBytes = 64 * 1024;

// The text between the quotes of `"..."`, with backslash escapes undone; none when not quoted.
std::optional<QByteArray> unquote(const QByteArray& raw)
{
    const QByteArray value = raw.trimmed();
    if (value.size() < 2 || !value.startsWith('"') || !value.endsWith('"'))
        return std::nullopt;
    QByteArray out;
    for (qsizetype i = 1; i + 1 < value.size(); ++i) {
        char c = value[i];
        if (c == '\\' && i + 2 < value.size())
            c = value[++i];
        out += c;
    }
    return out;
}

constexpr int maxLinks = 40;  // as the kernel allows in one lookup

std::optional<QString> linkText(int dirFd, const QByteArray& name)
{
    char buffer[PATH_MAX];
    const ssize_t n = ::readlinkat(dirFd, name.constData(), buffer, sizeof buffer);
    if (n <= 0 || n >= ssize_t(sizeof buffer))
        return std::nullopt;
    return QFile::decodeName(QByteArray(buffer, n));
}

QString joined(const QString& folder, const QString& name)
{
    return folder == QLatin1String("/") ? u'/' + name : folder + u'/' + name;
}

// Whether no one but the user or root can swap a folder on the way: owned by one of them and not open
// to all for writing, unless sticky.
bool trusted(const struct stat& st, uid_t uid)
{
    if (st.st_uid != uid && st.st_uid != 0)
        return false;
    return !(st.st_mode & S_IWOTH) || (st.st_mode & S_ISVTX);
}

// The canonical folder `text` leads to from the canonical folder `base`, following links owned by the
// user or root only; every step must be a trusted folder. None when it leads anywhere else.
std::optional<QString> resolveChain(const QString& base, const QString& text, uid_t uid)
{
    QStringList pending = text.split(u'/');
    QString current = text.startsWith(u'/') ? QStringLiteral("/") : base;
    int links = 0;
    while (!pending.isEmpty()) {
        const QString part = pending.takeFirst();
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            const qsizetype slash = current.lastIndexOf(u'/');
            current = slash <= 0 ? QStringLiteral("/") : current.left(slash);
            continue;
        }
        const QString next = joined(current, part);
        const QByteArray native = QFile::encodeName(next);
        struct stat st {};
        if (native.contains('\0') || ::lstat(native.constData(), &st) != 0)
            return std::nullopt;
        if (S_ISLNK(st.st_mode)) {
            if (++links > maxLinks || (st.st_uid != uid && st.st_uid != 0))
                return std::nullopt;
            const auto target = linkText(AT_FDCWD, native);
            if (!target)
                return std::nullopt;
            pending = target->split(u'/') + pending;
            if (target->startsWith(u'/'))
                current = QStringLiteral("/");
            continue;
        }
        if (!S_ISDIR(st.st_mode) || !trusted(st, uid))
            return std::nullopt;
        current = next;
    }
    return current;
}

}  // namespace

QMap<QString, QString> folders(const QString& home)
{
    const auto config = StoredFile::read(home + QStringLiteral("/.config/user-dirs.dirs"), maxBytes);
    if (!config)
        return {};
    const QString base = QDir::cleanPath(home);
    QMap<QString, QString> found;
    for (const QByteArray& line : config->split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        const qsizetype equals = trimmed.indexOf('=');
        if (equals <= 0)
            continue;
        const auto value = unquote(trimmed.mid(equals + 1));
        if (!value)
            continue;
        QString path;
        if (value->startsWith("$HOME/"))
            path = home + QFile::decodeName(value->mid(5));
        else if (value->startsWith('/'))
            path = QFile::decodeName(*value);
        else
            continue;
        path = QDir::cleanPath(path);
        // A later line for the key wins, as the shell would read it, even one that leaves the home.
        const QString key = QString::fromUtf8(trimmed.left(equals).trimmed());
        if (path.startsWith(base + u'/') && path.size() > base.size() + 1)
            found.insert(key, path);
        else
            found.remove(key);
    }
    return found;
}

std::optional<QString> folder(const QString& home, const QString& key)
{
    const QMap<QString, QString> all = folders(home);
    const auto it = all.constFind(key);
    if (it == all.constEnd())
        return std::nullopt;
    return *it;
}

}  // namespace tarnwick::UserDirs

namespace tarnwick::UserDirs {

WalkRoot walkRoot(const QString& home, const QString& folder)
{
    const QString base = QDir::cleanPath(home);
    const QString wanted = QDir::cleanPath(folder);
    if (!wanted.startsWith(base + u'/') || wanted.size() <= base.size() + 1)
        return {WalkRoot::Kind::absent, {}};
    const QStringList parts = wanted.mid(base.size() + 1).split(u'/');

    // The home is taken as the system gives it, links and all; below it nothing is followed.
    UniqueFd fd(::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char canonical[PATH_MAX];
    if (!fd || !::realpath(QFile::encodeName(base).constData(), canonical))
        return {WalkRoot::Kind::absent, {}};
    const QString canonicalHome = QFile::decodeName(canonical);
    QString canonicalParent = canonicalHome;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QByteArray name = QFile::encodeName(parts[i]);
        struct stat st {};
        if (::fstatat(fd.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return {WalkRoot::Kind::absent, {}};
        const bool last = i + 1 == parts.size();
        if (S_ISLNK(st.st_mode)) {
            if (!last)
                return {WalkRoot::Kind::refused, {}};
            const uid_t uid = ::geteuid();
            const auto text = st.st_uid == uid ? linkText(fd.get(), name) : std::nullopt;
            const auto target = text ? resolveChain(canonicalParent, *text, uid) : std::nullopt;
            if (!target)
                return {WalkRoot::Kind::refused, {}};
            // The target itself must be the user's: a link to a system or another user's folder is not
            // one of the user's document folders, nor is the home or anything that holds it.
            struct stat targetSt {};
            if (::stat(QFile::encodeName(*target).constData(), &targetSt) != 0 || targetSt.st_uid != uid ||
                *target == QLatin1String("/") || *target == canonicalHome || canonicalHome.startsWith(*target + u'/'))
                return {WalkRoot::Kind::refused, {}};
            if (target->startsWith(canonicalHome + u'/'))
                return {WalkRoot::Kind::folder, base + target->mid(canonicalHome.size())};
            return {WalkRoot::Kind::folder, *target};
        }
        if (!S_ISDIR(st.st_mode))
            return {WalkRoot::Kind::absent, {}};
        if (last)
            return {WalkRoot::Kind::folder, wanted};
        fd = UniqueFd(::openat(fd.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return {WalkRoot::Kind::absent, {}};
        canonicalParent = joined(canonicalParent, parts[i]);
    }
    return {WalkRoot::Kind::absent, {}};
}

}  // namespace tarnwick::UserDirs
