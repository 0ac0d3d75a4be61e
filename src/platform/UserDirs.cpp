#include "platform/UserDirs.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::UserDirs {
namespace {

// The file is a handful of lines; anything bigger is not one xdg-user-dirs wrote.
constexpr qint64 maxBytes = 64 * 1024;

std::optional<QByteArray> readConfig(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes(qsizetype(maxBytes) + 1, Qt::Uninitialized);
    qsizetype total = 0;
    while (total < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + total, size_t(bytes.size() - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += n;
    }
    ::close(fd);
    if (total > maxBytes)
        return std::nullopt;
    bytes.truncate(total);
    return bytes;
}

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

std::optional<QString> folder(const QString& home, const QString& key)
{
    const auto config = readConfig(home + QStringLiteral("/.config/user-dirs.dirs"));
    if (!config)
        return std::nullopt;
    const QByteArray wanted = key.toUtf8();
    std::optional<QString> found;
    for (const QByteArray& line : config->split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;
        const qsizetype equals = trimmed.indexOf('=');
        if (equals <= 0 || trimmed.left(equals).trimmed() != wanted)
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
        found = QDir::cleanPath(path);  // a later line for the key wins, as the shell would read it
    }
    const QString base = QDir::cleanPath(home);
    if (!found || !found->startsWith(base + u'/') || found->size() <= base.size() + 1)
        return std::nullopt;
    return found;
}

}  // namespace tarnwick::UserDirs
