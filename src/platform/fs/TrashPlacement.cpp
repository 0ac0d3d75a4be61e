#include "platform/fs/TrashPlacement.h"

#include "platform/fs/FdIo.h"
#include "platform/fs/Trash.h"
#include "platform/fs/UniqueFd.h"

#include <QFile>
#include <QUrl>

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The "Path=" line of a record, empty when it has none.
QByteArray pathLine(const QByteArray& record)
{
    for (const QByteArray& line : record.split('\n'))
        if (line.startsWith("Path="))
            return line;
    return {};
}

bool sameInode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the record of `name` when it is the item's own from a move that was stopped (a killed process): no
// mover holds it (a mover holds its record locked until its item is in), files/ has nothing of that name, and
// it names the item being placed, or is empty (the mover was killed before it wrote it; it writes it whole in
// one go). Any other record stays.
void removeOwnOrphan(int filesFd, int infoFd, const QByteArray& name, const QByteArray& record)
{
    if (entryTaken(filesFd, name) != 0)
        return;
    const QByteArray infoName = name + ".trashinfo";
    UniqueFd orphan(::openat(infoFd, infoName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {
    }, named{};
    if (!orphan || ::flock(orphan.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(orphan.get(), &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size > 65536)
        return;
    QByteArray text(qsizetype(st.st_size), '\0');
    if (::pread(orphan.get(), text.data(), size_t(text.size()), 0) != st.st_size)
        return;
    if (!text.isEmpty() && pathLine(text) != pathLine(record))
        return;
    if (::fstatat(infoFd, infoName.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameInode(st, named) &&
        entryTaken(filesFd, name) == 0)
        ::unlinkat(infoFd, infoName.constData(), 0);
}

std::atomic<void (*)()> afterRecordHook{nullptr};

}  // namespace

void setAfterRecordHook(void (*hook)())
{
    afterRecordHook.store(hook);
}

QByteArray infoRecord(const QString& originalPath, const QDateTime& when)
{
    return "[Trash Info]\nPath=" + QUrl::toPercentEncoding(originalPath, "/") +
           "\nDeletionDate=" + when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() + "\n";
}

QString recordedPath(const QString& originalPath, const QString& topdir)
{
    if (topdir.isEmpty())
        return originalPath;
    const QString prefix = topdir.endsWith(u'/') ? topdir : topdir + u'/';
    return originalPath.startsWith(prefix) && originalPath.size() > prefix.size() ? originalPath.mid(prefix.size())
                                                                                  : originalPath;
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
    // Names whose record is there without an entry: perhaps this item's own, from a move that was stopped.
    std::vector<QByteArray> recordOnly;
    for (qint64 n = next && *next > 1 ? *next : 1;; ++n) {
        if (next)
            *next = n;
        const QString candidate = candidateName(name, n);
        const QByteArray target = QFile::encodeName(candidate);
        // No look in files/ first: the move itself refuses a taken name, and a look there would wait on
        // moves into that folder.
        const QByteArray infoName = target + ".trashinfo";
        UniqueFd info(
            ::openat(infoFd, infoName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!info) {
            if (errno == EEXIST) {
                if (const int taken = entryTaken(filesFd, target); taken == 0)
                    recordOnly.push_back(target);
                else if (taken != EEXIST)
                    return std::unexpected(taken);
                continue;
            }
            return std::unexpected(errno);
        }
        // Locked until the item is in, so that a mover finding the record without its item leaves it alone. One
        // that took the new, empty record for a killed mover's before the lock is removing it: another name.
        const bool lockedAway = ::flock(info.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        struct stat made {
        }, named{};
        if (lockedAway || ::fstat(info.get(), &made) != 0 ||
            ::fstatat(infoFd, infoName.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameInode(made, named))
            continue;
        int error = prepareRecord ? prepareRecord(info.get()) : 0;
        // Marked as a locked mover's, so that a sweep knows one left by a killed mover from another program's.
        if (error == 0 && !FdIo::writeAll(info.get(), record + Trash::moverRecordLine + '\n'))
            error = errno ? errno : EIO;
        if (error != 0) {
            ::unlinkat(infoFd, infoName.constData(), 0);
            return std::unexpected(error);
        }
        if (const auto hook = afterRecordHook.load())
            hook();
        const Placement placed = place(candidate);
        info.reset();
        if (placed.error == 0) {
            if (next)
                *next = n + 1;
            // Only once the item is in: until then the other record may be a mover's of another item.
            for (const QByteArray& orphan : recordOnly)
                removeOwnOrphan(filesFd, infoFd, orphan, record);
            return candidate;
        }
        if (!placed.keepRecord)
            ::unlinkat(infoFd, infoName.constData(), 0);
        if (placed.error != EEXIST || placed.keepRecord)
            return std::unexpected(placed.error);
    }
}

}  // namespace tarnwick::Trash
