/*
 * Works out where data and configuration live, and makes a data folder private before handing it
 * out. Paths are built from the environment and the home folder at each call. dataFolder() passes
 * the candidates in order to privateFolder(), which creates or verifies one, and returns the first
 * that passes; existingDataFolder() walks the same list but only looks.
 */
#include "platform/home/AppPaths.h"
#include "platform/fs/NativePath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::AppPaths {
namespace {

// Reads errno itself, so it has to run before another call can overwrite it.
QString errorText(const QString& path)
{
    return QString::fromLocal8Bit(std::strerror(errno)) + QStringLiteral(": ") + path;
}

}  // namespace

QString homeFolder()
{
    const QByteArray env = qgetenv("HOME");
    if (!env.isEmpty())
        return QDir::cleanPath(QFile::decodeName(env));
    // pw_dir points into the local buffer, so it is decoded before returning. An entry too long
    // for the buffer makes the lookup fail, and Qt's own answer is used.
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && result->pw_dir)
        return QDir::cleanPath(QFile::decodeName(result->pw_dir));
    return QDir::homePath();
}

QString preferredDataFolder()
{
    // A relative value is ignored like an empty one, since it would depend on the working
    // directory: "data" leads to the home default, "/srv/d" to "/srv/d/Tarnwick".
    QString base = QFile::decodeName(qgetenv("XDG_DATA_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = homeFolder() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/Tarnwick"));
}

QString configFolder()
{
    // The same rule as for the data folder. The path is only named here, not created.
    QString base = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = homeFolder() + QStringLiteral("/.config");
    return QDir::cleanPath(base + QStringLiteral("/Tarnwick"));
}

std::expected<QString, QString> privateFolder(const QString& path, int* error)
{
    // Leaves `error` untouched on success, so callers must look at the returned value first.
    const auto fail = [error](int code, QString text) {
        if (error)
            *error = code;
        return std::unexpected(std::move(text));
    };
    const QString clean = QDir::cleanPath(path);
    const auto encoded = nativePath(clean);
    if (!encoded)
        return fail(EINVAL, QStringLiteral("not a usable path: ") + clean);
    const QByteArray& native = *encoded;
    struct stat st {};
    // lstat does not follow a link in the last place, so the type test below sees the link itself
    // and refuses it.
    if (::lstat(native.constData(), &st) != 0) {
        if (errno != ENOENT)
            return fail(errno, errorText(clean));
        // Missing parents (~/.local/share on a fresh account) are created private too, as XDG asks.
        const QString parent = QFileInfo(clean).absolutePath();
        QString built;
        // For "/a/b/Tarnwick" this makes "/a" and then "/a/b". Parents that exist are left as they
        // are, whatever their mode.
        for (const QString& part : parent.split(u'/', Qt::SkipEmptyParts)) {
            built += u'/' + part;
            if (::mkdir(QFile::encodeName(built).constData(), 0700) != 0 && errno != EEXIST)
                return fail(errno, QStringLiteral("cannot create folder: ") + built);
        }
        // Another process may have made the folder since the first lstat, so EEXIST is no failure.
        // The second lstat fills `st` for the checks below, which judge whatever is there now.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            return fail(errno, errorText(clean));
        if (::lstat(native.constData(), &st) != 0)
            return fail(errno, errorText(clean));
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        return fail(ENOTDIR, QStringLiteral("not a folder: ") + clean);
    if (st.st_uid != ::geteuid())
        return fail(EPERM, QStringLiteral("folder owned by another user: ") + clean);
    // The mask takes in the setuid, setgid and sticky bits, so 02700 is also reset to 0700.
    // Ownership is settled before the mode is touched.
    if ((st.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        return fail(errno, errorText(clean));
    return clean;
}

QStringList dataFolderCandidates()
{
    // The preferred folder must stay first: dataFolder() reports its error when all fail.
    QStringList candidates{preferredDataFolder()};
    const QString runtime = QFile::decodeName(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        candidates << QDir::cleanPath(runtime + QStringLiteral("/Tarnwick"));
    // A per-user name in the shared temp folder is used only once verified as ours and private.
    candidates << QDir::tempPath() + QStringLiteral("/Tarnwick-%1").arg(::geteuid());
    return candidates;
}

std::expected<QString, QString> dataFolder(int* error)
{
    const QStringList candidates = dataFolderCandidates();
    // Only this call gets `error`, so it keeps the preferred folder's errno even when a fallback
    // is returned.
    auto preferred = privateFolder(candidates.first(), error);
    if (preferred)
        return preferred;
    for (qsizetype i = 1; i < candidates.size(); ++i) {
        if (auto fallback = privateFolder(candidates[i]))
            return fallback;
    }
    return std::unexpected(preferred.error());
}

std::optional<QString> existingDataFolder()
{
    for (const QString& candidate : dataFolderCandidates()) {
        struct stat st {};
        // A link is passed over, because lstat describes the link and not its target. The mode is
        // neither tested nor changed here.
        if (::lstat(QFile::encodeName(candidate).constData(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            return candidate;
    }
    return std::nullopt;
}

}  // namespace tarnwick::AppPaths
