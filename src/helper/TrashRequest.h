#pragma once
#include "helper/FdOps.h"
#include "helper/HelperContext.h"
#include "platform/fs/FileIdentity.h"

#include <QMap>
#include <QStringList>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>

namespace tarnwick::helper {

// The user's Trash, verified and held open for the whole request: files/ takes the items, info/ their
// freedesktop records.
struct TrashFolder {
    UniqueFd files;
    UniqueFd info;
    QString filesPath;
};

// The item's identity as the scan recorded it: device and inode, with type and birth or change time when
// the payload carries them.
using ItemIdentity = FileIdentity;

// Moves the allowed, unchanged items into the user's Trash and hands them to the user. Returns the
// failures, keyed by path, or by the payload string when the payload or the whole request is refused.
QMap<QString, QString> trashItems(const QStringList& items, const QString& trashDir, const HelperContext& context);

// The Trash folder the request names is the user's own: home + "/.local/share/Trash/files", both paths
// absolute and already in standard form.
bool isExpectedTrashDirectory(const QString& trashDir, const QString& home);

// Verifies the Trash folder chain below the home (each folder the user's own, no link). Only the Trash
// folder and its files/ and info/ are created when missing, one at a time from their verified parent,
// owned by the user with mode 0700; the folders above it must exist. The error is the reply text.
std::expected<TrashFolder, QString> prepareTrashDirectory(const QString& trashDir, const QString& home, uid_t uid,
                                                          gid_t gid);

// Failures that have a reply text of their own rather than an errno's description (failureText).
enum ItemCause : int {
    kCauseFileChanged = -1,    // not the item the payload names
    kCauseFolderChanged = -2,  // a folder changed while it was checked or copied
    kCauseSocketInside = -3,
    kCauseDeviceInside = -4,
    kCauseMountInside = -5,      // the item is a mount point or holds one
    kCauseOtherUsersEntry = -6,  // an entry of another login account
};
QString failureText(int error);

// Whose entries the helper may move for the user: not another login account's (uid at or above the first
// login uid, not root, not the user).
struct MovePolicy {
    ConsoleUser user;
    uid_t firstLoginUid = 1000;
    HelperHooks hooks{};
    bool mayTake(uid_t owner) const { return owner == 0 || owner < firstLoginUid || owner == user.uid; }
};

// An item that has landed in the Trash.
struct MovedItem {
    QString name;             // its name in the Trash
    ItemIdentity identity;    // of what landed; a copy from another file system is a new inode
    bool handedOver = false;  // a copy is made with the owners the hand-over gives
    UniqueFd pinned;          // the landed inode, held so that its number cannot be given to another file
    qint64 bytes = 0;         // the space it takes, a file with several names in it once
};

// Moves `name` out of `parentFd` into the Trash under the first name free in both files/ and info/
// (name, name.2, name.3 ...), with its record written first, once the item pinned by a descriptor shows the
// identity given. An item on another file system than the Trash is copied, checked and then removed, as a
// move between volumes does (a folder through descriptors, never following a link or entering another
// mount, holes and hard links within it kept, set-id bits dropped, never filling the space kept for root).
// Fails with the errno or an ItemCause, leaving the item where it was, its partial copy removed; only when a
// folder's copy was whole and its original could not be removed completely do the copy and its record stay.
std::expected<MovedItem, int> moveIntoTrash(int parentFd, const QString& name, const ItemIdentity& identity,
                                            const QString& originalPath, const TrashFolder& trash,
                                            const MovePolicy& policy, const QDateTime& when);

// What giving a moved tree to the user could not do.
struct HandOver {
    std::map<QString, int> failures;  // path to errno
    QStringList keptForOthers;        // entries of other login accounts, left as they were
};

// Gives the moved item and everything below it to the user, children first and the item last, through
// descriptors and without crossing onto another mount; each entry's owner is read on its pinned descriptor
// at the change, and another login account's entry keeps its owner. Failures are logged and returned.
HandOver restoreOwnership(const TrashFolder& trash, const QString& name, const ItemIdentity& identity,
                          const MovePolicy& policy, const Logger& log);

// The freedesktop record of a trashed item.
QByteArray trashInfoRecord(const QString& originalPath, const QDateTime& when);

}  // namespace tarnwick::helper
