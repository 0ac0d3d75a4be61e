#include "platform/UserDirs.h"

#include "platform/StoredFile.h"

#include <QDir>
#include <QFile>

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
