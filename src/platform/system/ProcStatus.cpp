#include "platform/system/ProcStatus.h"

#include "platform/fs/UniqueFd.h"

#include <QByteArrayView>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick {

bool isNumberName(const char* name)
{
    if (!*name)
        return false;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// The line comes early, so one read of the file's start is enough; listings read this for every process,
// and most are not the user's.
std::optional<uid_t> processRealUid(const QByteArray& statusPath)
{
    UniqueFd fd(::open(statusPath.constData(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[4096];
    ssize_t n = 0;
    do
        n = ::read(fd.get(), buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return std::nullopt;
    const QByteArrayView text(buffer, n);
    qsizetype at = text.startsWith("Uid:") ? 0 : text.indexOf("\nUid:");
    if (at < 0)
        return std::nullopt;
    at += text[at] == '\n' ? 5 : 4;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    const qsizetype digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9')
        ++at;
    // The field must end inside what was read, or the number may be cut short.
    if (at == digits || at == text.size() || (text[at] != '\t' && text[at] != ' ' && text[at] != '\n'))
        return std::nullopt;
    bool ok = false;
    const qulonglong value = text.sliced(digits, at - digits).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    return static_cast<uid_t>(value);
}

}  // namespace tarnwick
