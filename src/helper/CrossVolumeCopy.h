#pragma once
#include "helper/TrashRequest.h"
#include "platform/fs/UniqueFd.h"

#include <QByteArray>

#include <expected>
#include <map>
#include <utility>
#include <sys/stat.h>

// Moving an item to a Trash on another file system, as a move between volumes does.
namespace tarnwick::helper {

// Owner and group a moved or copied entry gets: the user's, except that a file with another name elsewhere
// (a hard link into the tree) may be anyone's, and handing it over would give away that other name too.
std::pair<uid_t, gid_t> handedOverOwner(const struct stat& st, uid_t uid, gid_t gid);

// What a walk that lost an entry or a folder on its way means: the folder changed under it.
int changedOr(int error);

const struct timespec* timesOf(const struct stat& st, struct timespec (&times)[2]);

// What a copy to another file system is asked to carry: the space its data takes, each inode once.
struct Survey {
    int cause = 0;
    qint64 bytes = 0;
    qint64 entries = 0;
};

// One copy to another file system: whose entries it may carry, and the first copies of files with more
// names in the folder, so that their other names become links to the copy as well.
struct CopyJob {
    const MovePolicy& policy;
    std::map<std::pair<dev_t, ino_t>, UniqueFd> linked;
};

// Why a move across file systems failed, and whether the copy stayed.
struct CopyFailure {
    int error = 0;
    bool copyKept = false;  // the copy is whole and stays: the original could not be removed completely
};

// Looks at everything below a folder before it moves: whose entries they are, whether a mount lies inside,
// and the space its data takes (a file with several names in it once). The first thing that stops the move
// is its cause; a walk that cannot be finished counts too: what it could not see may be anyone's.
Survey surveyFolder(int parentFd, const QByteArray& name, const MovePolicy& policy);

// Copies a regular file to another file system and removes the original: what a move between volumes
// does. The name must still hold the pinned inode when it goes.
std::expected<ItemIdentity, int> copyFileAcross(int parentFd, const QByteArray& name, const struct stat& pinned,
                                                int targetDirFd, const QByteArray& target, const CopyJob& job);

// Moves a folder to another file system as a move between volumes does: copied through descriptors (no
// link followed, nothing on another mount inside it, no set-id bit, holes and hard links within it kept,
// never more than the user's share of the target's space), compared with the original, synced, and only
// then the original removed. The copy stays root's and closed until that is done, then goes to the user
// like the hand-over. Any failure before the removal removes the copy and keeps the original.
std::expected<ItemIdentity, CopyFailure> copyFolderAcross(int parentFd, const QByteArray& name,
                                                          const struct stat& pinned, std::uint64_t pinnedMount,
                                                          const Survey& survey, int targetDirFd,
                                                          const QByteArray& target, CopyJob& job);

}  // namespace tarnwick::helper
