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

namespace {

// The number in the field `name` (as "Uid:") of a status file read into `text`; none when it is missing, malformed
// or cut short by the end of what was read.
std::optional<qulonglong> numberField(QByteArrayView text, QByteArrayView name)
{
    qsizetype at = text.startsWith(name) ? 0 : text.indexOf("\n" + name.toByteArray());
    if (at < 0)
        return std::nullopt;
    at += text[at] == '\n' ? name.size() + 1 : name.size();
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
    return ok ? std::optional(value) : std::nullopt;
}

// The number in field `name` of the status file at `path`, from one read of its first `size` bytes.
template <std::size_t size>
std::optional<qulonglong> statusNumber(const char* path, QByteArrayView name)
{
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buffer[size];
    ssize_t n = 0;
    do
        n = ::read(fd.get(), buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return std::nullopt;
    return numberField(QByteArrayView(buffer, n), name);
}

}  // namespace

// The line comes early, so one read of the file's start is enough; listings read this for every process,
// and most are not the user's.
std::optional<uid_t> processRealUid(const QByteArray& statusPath)
{
    const std::optional<qulonglong> value = statusNumber<4096>(statusPath.constData(), "Uid:");
    return value ? std::optional(static_cast<uid_t>(*value)) : std::nullopt;
}

std::optional<int> threadsOfThisProcess()
{
    // The whole file fits: its thread count stands past the middle.
    const std::optional<qulonglong> value = statusNumber<16384>("/proc/self/status", "Threads:");
    return value ? std::optional(int(*value)) : std::nullopt;
}

}  // namespace tarnwick
