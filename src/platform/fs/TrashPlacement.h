#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <expected>
#include <functional>

namespace tarnwick::Trash {

// The freedesktop record of a trashed item: its percent-encoded original path and local deletion time.
QByteArray infoRecord(const QString& originalPath, const QDateTime& when);

// The path a record names its item by: for a top-directory Trash of the mount whose root is `topdir`, the
// path below it (relative, as the freedesktop rules want there); in the user's own Trash (`topdir` empty), or
// for an item not below `topdir`, the absolute path.
QString recordedPath(const QString& originalPath, const QString& topdir);

// The n-th candidate name in files/: the name itself first, then name.2, name.3 ... A name whose record
// name ("<name>.trashinfo") would pass the file system's limit is shortened, its extension and number kept
// (stem.ext, stem.2.ext ...); the record holds the original path whole.
QString candidateName(const QString& name, qint64 n);

// What moving the item under a reserved name gave: 0, EEXIST to go on to the next free name, or another
// errno. `keepRecord` leaves the record in place after a failure (the item's copy stayed in the Trash).
struct Placement {
    int error = 0;
    bool keepRecord = false;
};

// Puts an item into the Trash whose files/ and info/ are `filesFd` and `infoFd`, under the first name free
// in both. For each candidate the record "info/<candidate>.trashinfo" is created exclusively and written
// first, since it reserves the name against other trashers; `prepareRecord` may adjust it (its owner)
// before it is written; then `place` moves the item. A record whose item did not land is removed.
// The search starts at candidate `*next` when given (names below it are known taken) and leaves there the
// number after the one used, so many items of one name do not probe the same taken names again.
// Returns the name the item has in files/, or the errno.
std::expected<QString, int> placeUnderFreeName(int filesFd, int infoFd, const QString& name, const QByteArray& record,
                                               const std::function<int(int recordFd)>& prepareRecord,
                                               const std::function<Placement(const QString& candidate)>& place,
                                               qint64* next = nullptr);

// Called in every process after a record is written and before its item moves, so a test can stop the
// process there; nullptr: nothing.
void setAfterRecordHook(void (*hook)());

}  // namespace tarnwick::Trash
