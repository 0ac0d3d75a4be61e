#include "platform/TrashPlacement.h"

#include "platform/FdIo.h"
#include "platform/UniqueFd.h"

#include <QFile>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::Trash {
namespace {

// The record's name adds ".trashinfo" to the entry's, and both must fit the file system's limit.
constexpr qsizetype kLongestEntryName = NAME_MAX - qsizetype(sizeof(".trashinfo") - 1);
// Longer tails after the last dot are part of the name rather than an extension worth keeping.
constexpr qsizetype kLongestExtension = 32;

qsizetype encodedSize(const QString& text)
{
    return QFile::encodeName(text).size();
}

// The longest start of `text` that encodes to at most `bytes` bytes, cut between characters.
QString startWithin(const QString& text, qsizetype bytes)
{
    qsizetype used = 0;
    qsizetype end = 0;
    while (end < text.size()) {
        // A surrogate pair is one character.
        const qsizetype length = text[end].isHighSurrogate() && end + 1 < text.size() ? 2 : 1;
        const qsizetype size = encodedSize(text.mid(end, length));
        if (used + size > bytes)
            break;
        used += size;
        end += length;
    }
    return text.left(end);
}

// Taken when lstat finds anything there, a dangling link included; 0 when free, else the errno of a look
// that failed (a name grown too long by its suffix never becomes free).
int entryTaken(int dirFd, const QByteArray& name)
{
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    return errno == ENOENT ? 0 : errno;
}

}  // namespace

QByteArray infoRecord(const QString& originalPath, const QDateTime& when)
{
    return "[Trash Info]\nPath=" + QUrl::toPercentEncoding(originalPath, "/") +
           "\nDeletionDate=" + when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() + "\n";
}

QString candidateName(const QString& name, qint64 n)
{
    const QString number = n == 1 ? QString() : u'.' + QString::number(n);
    if (encodedSize(name) + encodedSize(number) <= kLongestEntryName)
        return name + number;
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString extension = dot > 0 && encodedSize(name.mid(dot)) <= kLongestExtension ? name.mid(dot) : QString();
    const QString stem = name.left(name.size() - extension.size());
    return startWithin(stem, kLongestEntryName - encodedSize(number) - encodedSize(extension)) + number + extension;
}

std::expected<QString, int> placeUnderFreeName(int filesFd, int infoFd, const QString& name, const QByteArray& record,
                                               const std::function<int(int recordFd)>& prepareRecord,
                                               const std::function<Placement(const QString& candidate)>& place,
                                               qint64* next)
{
    for (qint64 n = next && *next > 1 ? *next : 1;; ++n) {
        if (next)
            *next = n;
        const QString candidate = candidateName(name, n);
        const QByteArray target = QFile::encodeName(candidate);
        if (const int taken = entryTaken(filesFd, target); taken == EEXIST)
            continue;
        else if (taken != 0)
            return std::unexpected(taken);
        const QByteArray infoName = target + ".trashinfo";
        UniqueFd info(
            ::openat(infoFd, infoName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!info) {
            if (errno == EEXIST)
                continue;
            return std::unexpected(errno);
        }
        int error = prepareRecord ? prepareRecord(info.get()) : 0;
        if (error == 0 && !FdIo::writeAll(info.get(), record))
            error = errno ? errno : EIO;
        info.reset();
        if (error != 0) {
            ::unlinkat(infoFd, infoName.constData(), 0);
            return std::unexpected(error);
        }
        const Placement placed = place(candidate);
        if (placed.error == 0) {
            if (next)
                *next = n + 1;
            return candidate;
        }
        if (!placed.keepRecord)
            ::unlinkat(infoFd, infoName.constData(), 0);
        if (placed.error != EEXIST || placed.keepRecord)
            return std::unexpected(placed.error);
    }
}

}  // namespace tarnwick::Trash
