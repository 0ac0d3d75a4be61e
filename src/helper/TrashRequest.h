#pragma once
#include "helper/FdOps.h"
#include "helper/HelperContext.h"

#include <QMap>
#include <QStringList>

#include <cstdint>
#include <expected>
#include <map>

namespace tarnwick::helper {

// The user's Trash, verified and held open for the whole request: files/ takes the items, info/ their
// freedesktop records.
struct TrashFolder {
    UniqueFd files;
    UniqueFd info;
    QString filesPath;
};

// The item's identity as the scan recorded it.
struct ItemIdentity {
    std::int64_t device = 0;
    std::uint64_t inode = 0;
};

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

struct MovedItem {
    QString name;             // its name in the Trash
    ItemIdentity identity;    // a copy from another file system is a new inode
    bool handedOver = false;  // a copy is made with the owners the hand-over gives
};

// Moves `name` out of `parentFd` into the Trash under the first name free in both files/ and info/
// (name, name.2, name.3 ...), with its record written first. An item on another file system than the Trash
// is copied, checked and then removed, as a move between volumes does (a folder through descriptors, never
// following a link or entering another device, set-id bits dropped). Fails with the errno, leaving the item
// where it was, its partial copy removed; only when a folder's copy was whole and its original could not be
// removed completely do the copy and its record stay.
std::expected<MovedItem, int> moveIntoTrash(int parentFd, const QString& name, const ItemIdentity& identity,
                                            const QString& originalPath, const TrashFolder& trash,
                                            const ConsoleUser& user, const QDateTime& when);

// Gives the moved item and everything below it to the user, children first and the item last, through
// descriptors and without crossing onto another device. Failures (path to errno) are logged and returned.
std::map<QString, int> restoreOwnership(const TrashFolder& trash, const QString& name, const ItemIdentity& identity,
                                        uid_t uid, gid_t gid, const Logger& log);

// The freedesktop record of a trashed item.
QByteArray trashInfoRecord(const QString& originalPath, const QDateTime& when);

}  // namespace tarnwick::helper
