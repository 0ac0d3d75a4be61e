#pragma once
#include <sys/stat.h>

namespace tarnwick {

// What a file system answered to renameat2 with RENAME_NOREPLACE, learnt by the first move into it.
enum class NoReplaceRename { unknown, supported, unsupported };

// Moves `from` in `fromDir` to `to` in `toDir` without ever replacing an entry at `to`, and only while `from`
// is still the entry `item` (an lstat of it). Where the file system lacks the no-replace rename (FUSE file
// systems answer EINVAL), a file is linked under the new name, which fails on an existing one, before its
// old name goes; a folder, or a file that cannot be linked, takes the place of an empty one made exclusively
// under the new name. Returns 0, EEXIST when `to` is taken, ESTALE when `from` is no longer the item, or the
// errno of the step that failed; `rename` keeps what the file system answered for the next move.
int moveWithoutReplacing(int fromDir, const char* from, int toDir, const char* to, const struct stat& item,
                         NoReplaceRename& rename);

// The same for whatever entry `from` names when called (an lstat of it), learning the file system's answer anew.
int moveWithoutReplacing(int fromDir, const char* from, int toDir, const char* to);

// fsync of a folder, so a new name in it is on the disk. Some FUSE file systems have no folder sync and
// answer ENOSYS or EINVAL: their names are written through, so that is no failure. Returns 0 or the errno.
int syncFolder(int folderFd);

}  // namespace tarnwick
