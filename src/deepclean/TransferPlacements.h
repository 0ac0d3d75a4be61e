#pragma once
#include "platform/fs/FileIdentity.h"

#include <QString>

#include <cstdint>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace tarnwick::TransferService {

// What transfers placed below a backup folder, kept in that folder on the destination, so that a later run
// can tell a copy it made (still the very file it wrote, unchanged since) from a file someone else put at
// that name. A disk that refuses the record loses only that knowledge: the run goes on without it.
class PlacementRecord {
public:
    struct Entry {
        FileIdentity source;  // device, inode and stamp of the file copied
        qint64 size = 0;
        QString path;  // of the copy, relative to the backup folder, as the disk named it
        std::uint64_t copyInode = 0;
        FileStamp copyChange;  // the copy's ctime once it had its final name
    };

    static inline const QString fileName = QStringLiteral(".tarnwick-placed.json");

    // The record in `backupFolder` (absolute). Where the disk does not keep inode numbers across mounts
    // (`identitiesKept` false) nothing is read or written: no copy could be proved ours. A corrupt record is
    // set aside; one that cannot be read or set aside is neither trusted nor written.
    PlacementRecord(const QString& backupFolder, bool identitiesKept);

    // The latest entry for `source` of `size` bytes.
    std::optional<Entry> find(const FileIdentity& source, qint64 size) const;
    // Keeps `entry` (replacing one for the same copy path) and writes the record; after the first write the
    // disk refuses, none is tried again in this run.
    void add(Entry entry);
    // Forgets the copy at `path` again (a failed file's, removed); a record this run began goes with its last
    // entry, so the backup folder it made can go too.
    void drop(const QString& path);
    // Whether the entry at `st` (an lstat of the copy's name) is the very copy `entry` names and unchanged
    // since, on the file system of `backupDevice`.
    bool provesOurs(const Entry& entry, const struct stat& st, dev_t backupDevice) const;

    bool trusted() const { return trusted_; }

private:
    QString folder_;
    bool trusted_ = false;    // read whole (or missing): its entries are what earlier runs wrote
    bool writable_ = false;   // no write refused yet, and nothing unread would be replaced
    bool begunHere_ = false;  // there was none on the disk
    void write();
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};

}  // namespace tarnwick::TransferService
