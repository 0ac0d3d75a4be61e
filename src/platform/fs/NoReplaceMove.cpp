#include "platform/fs/NoReplaceMove.h"

#include "platform/fs/UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tarnwick {
namespace {

bool sameEntry(int dirFd, const char* name, const struct stat& expected)
{
    struct stat st {};
    return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == expected.st_dev &&
           st.st_ino == expected.st_ino;
}

// A link is the new name: creating it fails on an existing entry. -1 when linking is not possible here.
int moveByLink(int fromDir, const char* from, int toDir, const char* to, const struct stat& item)
{
    if (::linkat(fromDir, from, toDir, to, 0) != 0) {
        const int error = errno;
        // File systems without hard links, or a file the kernel will not let us link.
        if (error == EPERM || error == EMLINK || error == EOPNOTSUPP || error == ENOSYS)
            return -1;
        return error;
    }
    // The old name named another file by the time it was linked, or went elsewhere before it could go:
    // the extra name is taken back and the item stays wherever it is.
    if (!sameEntry(toDir, to, item) || !sameEntry(fromDir, from, item)) {
        ::unlinkat(toDir, to, 0);
        return ESTALE;
    }
    if (::unlinkat(fromDir, from, 0) != 0) {
        const int error = errno;
        ::unlinkat(toDir, to, 0);
        return error;
    }
    return 0;
}

// The new name is made first, empty and exclusively; the item then takes its place.
int moveOverReserved(int fromDir, const char* from, int toDir, const char* to, const struct stat& item)
{
    const bool folder = S_ISDIR(item.st_mode);
    if (folder) {
        if (::mkdirat(toDir, to, 0700) != 0)
            return errno;
    } else {
        UniqueFd made(::openat(toDir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!made)
            return errno;
    }
    struct stat reserved {};
    if (::fstatat(toDir, to, &reserved, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    const auto release = [&] {
        if (sameEntry(toDir, to, reserved))
            ::unlinkat(toDir, to, folder ? AT_REMOVEDIR : 0);
    };
    if (!sameEntry(fromDir, from, item)) {
        release();
        return ESTALE;
    }
    // Someone else's entry now: theirs to keep, and the item tries the next name.
    if (!sameEntry(toDir, to, reserved))
        return EEXIST;
    if (::renameat(fromDir, from, toDir, to) != 0) {
        const int error = errno;
        release();
        return error;
    }
    return 0;
}

}  // namespace

int moveWithoutReplacing(int fromDir, const char* from, int toDir, const char* to, const struct stat& item,
                         NoReplaceRename& rename)
{
    if (rename != NoReplaceRename::unsupported) {
        if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) {
            rename = NoReplaceRename::supported;
            return 0;
        }
        // EINVAL where the flag has worked before is a real one (a folder into itself, say).
        if (errno != EINVAL || rename == NoReplaceRename::supported)
            return errno;
        rename = NoReplaceRename::unsupported;
    }
    if (!S_ISDIR(item.st_mode)) {
        if (const int linked = moveByLink(fromDir, from, toDir, to, item); linked != -1)
            return linked;
    }
    return moveOverReserved(fromDir, from, toDir, to, item);
}

int moveWithoutReplacing(int fromDir, const char* from, int toDir, const char* to)
{
    struct stat item {};
    if (::fstatat(fromDir, from, &item, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    NoReplaceRename rename = NoReplaceRename::unknown;
    return moveWithoutReplacing(fromDir, from, toDir, to, item, rename);
}

int syncFolder(int folderFd)
{
    if (::fsync(folderFd) == 0)
        return 0;
    return errno == ENOSYS || errno == EINVAL ? 0 : errno;
}

}  // namespace tarnwick
