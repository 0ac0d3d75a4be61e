/*
 * Takes a file's identity (device, inode, type, birth and change time) from statx or from a stat
 * already made, decides whether two identities mean the same file, and turns type and time into
 * text and back. The statx lookups go through statxAt, which does not follow a final link and
 * hands back an errno, and identityOf builds the identity from the result. Each caller names the
 * fields it wants; the mask the kernel returns then decides whether a birth time or a mount id is
 * filled in.
 */
#include "platform/fs/FileIdentity.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tarnwick {
namespace {

int statxAt(int dirFd, const char* name, unsigned int mask, struct statx* out, int sync = AT_STATX_SYNC_AS_STAT)
{
    // A null or empty name means `dirFd` itself, which statx accepts only with AT_EMPTY_PATH and a
    // valid string, hence the "" passed below.
    const bool self = name == nullptr || *name == '\0';
    const int flags = AT_SYMLINK_NOFOLLOW | sync | (self ? AT_EMPTY_PATH : 0);
    if (::statx(dirFd, self ? "" : name, flags, mask, out) != 0)
        return errno;
    return 0;
}

FileStamp stampOf(const struct statx_timestamp& t)
{
    return FileStamp{std::int64_t(t.tv_sec), std::uint32_t(t.tv_nsec)};
}

// Digits only, at most `limit`.
std::optional<std::uint64_t> digitsValue(QStringView digits, std::uint64_t limit, int base = 10)
{
    if (digits.isEmpty() || digits.size() > 24)
        return std::nullopt;
    std::uint64_t value = 0;
    for (QChar c : digits) {
        if (c < u'0' || c >= QChar(u'0' + base))
            return std::nullopt;
        const std::uint64_t digit = c.unicode() - u'0';
        // Tests before multiplying, so `value` can neither wrap nor pass `limit`. With limit
        // 999999999 and value 99999999, a further 9 gives (999999999 - 9) / 10 = 99999999 and is
        // accepted; one more digit after that is refused.
        if (value > (limit - digit) / std::uint64_t(base))
            return std::nullopt;
        value = value * std::uint64_t(base) + digit;
    }
    return value;
}

}  // namespace

// The order of the tests matters: a birth time on both sides settles the answer, and the change
// time, which a chmod or rename can move, counts only when one side has no birth time. An identity
// from statx can so be compared with one from a plain stat.
bool sameFile(const FileIdentity& then, const FileIdentity& now)
{
    if (then.device != now.device || then.inode != now.inode)
        return false;
    if (then.type != 0 && now.type != 0 && then.type != now.type)
        return false;
    if (then.birth && now.birth)
        return *then.birth == *now.birth;
    if (then.change && now.change)
        return *then.change == *now.change;
    // Taken with a time the other cannot be compared with: not provably the same file.
    return !then.birth && !then.change;
}

namespace {

FileIdentity identityOf(const struct statx& sx)
{
    FileIdentity identity;
    identity.device = std::int64_t(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    identity.inode = sx.stx_ino;
    identity.type = sx.stx_mode & S_IFMT;
    identity.change = stampOf(sx.stx_ctime);
    // Without the mask bit the field holds no real time; storing it would make sameFile compare
    // birth times that were never recorded.
    if (sx.stx_mask & STATX_BTIME)
        identity.birth = stampOf(sx.stx_btime);
    return identity;
}

}  // namespace

std::expected<FileIdentity, int> fileIdentityAt(int dirFd, const char* name)
{
    struct statx sx {};
    if (const int error = statxAt(dirFd, name, STATX_TYPE | STATX_INO | STATX_CTIME | STATX_BTIME, &sx))
        return std::unexpected(error);
    return identityOf(sx);
}

std::expected<std::pair<FileIdentity, std::optional<std::uint64_t>>, int> fileIdentityAndMountAt(int dirFd,
                                                                                                 const char* name)
{
    struct statx sx {};
    if (const int error = statxAt(dirFd, name, STATX_TYPE | STATX_INO | STATX_CTIME | STATX_BTIME | STATX_MNT_ID, &sx))
        return std::unexpected(error);
    // A kernel that gives no mount id leaves this empty and the identity still counts, whereas
    // mountIdAt, asked for nothing else, fails with ENOTSUP.
    std::optional<std::uint64_t> mount;
    if (sx.stx_mask & STATX_MNT_ID)
        mount = std::uint64_t(sx.stx_mnt_id);
    return std::pair{identityOf(sx), mount};
}

// Rebuilds a struct stat from the statx result, so that identity, stat fields and mount id all
// come from one call and cannot describe two different files. `sync` goes into the statx flags and
// selects how fresh the attributes must be.
static std::expected<EntryStatus, int> statusAt(int dirFd, const char* name, int sync)
{
    struct statx sx {};
    if (const int error = statxAt(dirFd, name, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &sx, sync))
        return std::unexpected(error);
    EntryStatus status;
    status.identity = identityOf(sx);
    struct stat& st = status.st;
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = off_t(sx.stx_size);
    st.st_blksize = blksize_t(sx.stx_blksize);
    st.st_blocks = blkcnt_t(sx.stx_blocks);
    st.st_atim = {time_t(sx.stx_atime.tv_sec), long(sx.stx_atime.tv_nsec)};
    st.st_mtim = {time_t(sx.stx_mtime.tv_sec), long(sx.stx_mtime.tv_nsec)};
    st.st_ctim = {time_t(sx.stx_ctime.tv_sec), long(sx.stx_ctime.tv_nsec)};
    if (sx.stx_mask & STATX_MNT_ID)
        status.mountId = std::uint64_t(sx.stx_mnt_id);
    return status;
}

std::expected<EntryStatus, int> entryStatusAt(int dirFd, const char* name)
{
    return statusAt(dirFd, name, AT_STATX_SYNC_AS_STAT);
}

std::expected<EntryStatus, int> entryStatusFromDiskAt(int dirFd, const char* name)
{
    return statusAt(dirFd, name, AT_STATX_FORCE_SYNC);
}

std::expected<OpenFileStatus, int> openFileStatus(int fd)
{
    struct statx sx {};
    if (const int error =
            statxAt(fd, "", STATX_TYPE | STATX_INO | STATX_SIZE | STATX_CTIME | STATX_BTIME | STATX_MNT_ID, &sx))
        return std::unexpected(error);
    OpenFileStatus status{identityOf(sx), std::nullopt, std::int64_t(sx.stx_size)};
    if (sx.stx_mask & STATX_MNT_ID)
        status.mountId = std::uint64_t(sx.stx_mnt_id);
    return status;
}

std::expected<FileIdentity, int> fileIdentityOf(int fd)
{
    return fileIdentityAt(fd, "");
}

std::expected<FileIdentity, int> fileIdentityOfPath(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // An empty name would reach statxAt as "the directory itself" and identify the working
    // directory, and a NUL inside would cut the path short and identify another entry.
    if (native.isEmpty() || native.contains('\0'))
        return std::unexpected(ENOENT);
    return fileIdentityAt(AT_FDCWD, native.constData());
}

FileIdentity fileIdentityFromStat(const struct stat& st)
{
    FileIdentity identity;
    identity.device = std::int64_t(st.st_dev);
    identity.inode = std::uint64_t(st.st_ino);
    identity.type = st.st_mode & S_IFMT;
    identity.change = FileStamp{std::int64_t(st.st_ctim.tv_sec), std::uint32_t(st.st_ctim.tv_nsec)};
    return identity;
}

std::expected<std::uint64_t, int> mountIdAt(int dirFd, const char* name)
{
    struct statx sx {};
    if (const int error = statxAt(dirFd, name, STATX_MNT_ID, &sx))
        return std::unexpected(error);
    if (!(sx.stx_mask & STATX_MNT_ID))
        return std::unexpected(ENOTSUP);
    return std::uint64_t(sx.stx_mnt_id);
}

std::expected<std::uint64_t, int> mountIdOf(int fd)
{
    return mountIdAt(fd, "");
}

QString identityStampText(const FileIdentity& identity)
{
    const bool birth = identity.birth.has_value();
    const FileStamp stamp = birth ? *identity.birth : identity.change.value_or(FileStamp{});
    // The nanoseconds are not padded, so the part after the dot is a whole number and not a
    // decimal fraction: a regular file born at 12 s and 5 ns gives "100000:b12.5".
    return QString::number(identity.type, 8) + (birth ? QLatin1String(":b") : QLatin1String(":c")) +
           QString::number(stamp.seconds) + u'.' + QString::number(stamp.nanoseconds);
}

std::optional<FileIdentity> parseIdentityStamp(QStringView text)
{
    const qsizetype colon = text.indexOf(u':');
    // Needs at least one digit before the colon, and the clock letter plus one more character
    // after it. In "100000:b12.5" the colon is at 6, the letter at 7, and "12.5" remains.
    if (colon <= 0 || colon + 2 >= text.size())
        return std::nullopt;
    const auto type = digitsValue(text.first(colon), S_IFMT, 8);
    // The limit alone would let permission bits through: 100644 is below S_IFMT (170000 octal) but
    // has bits outside it, so the mask refuses it.
    if (!type || (*type & ~std::uint64_t(S_IFMT)) != 0)
        return std::nullopt;
    const QChar clock = text[colon + 1];
    if (clock != u'b' && clock != u'c')
        return std::nullopt;
    QStringView rest = text.sliced(colon + 2);
    const qsizetype dot = rest.indexOf(u'.');
    if (dot <= 0)
        return std::nullopt;
    QStringView secondsText = rest.first(dot);
    bool negative = false;
    if (secondsText.startsWith(u'-')) {
        negative = true;
        secondsText = secondsText.sliced(1);
    }
    // The sign is taken off first because digitsValue accepts digits only. Limiting the magnitude
    // to the int64 maximum keeps the negation below from overflowing; the one value lost is the
    // int64 minimum.
    const auto seconds = digitsValue(secondsText, std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    const auto nanoseconds = digitsValue(rest.sliced(dot + 1), 999'999'999);
    if (!seconds || !nanoseconds)
        return std::nullopt;
    FileIdentity identity;
    identity.type = std::uint32_t(*type);
    const FileStamp stamp{negative ? -std::int64_t(*seconds) : std::int64_t(*seconds), std::uint32_t(*nanoseconds)};
    (clock == u'b' ? identity.birth : identity.change) = stamp;
    return identity;
}

}  // namespace tarnwick
