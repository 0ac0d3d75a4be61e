#pragma once
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "platform/fs/UniqueFd.h"

namespace tarnwick {

// Removes `name` in `dirFd` and, for a folder, everything below it, following no link and entering nothing
// on another device than `device` or on another mount than `dirFd`'s (a bind mount of the same file system
// has the same device): such an entry fails with EXDEV and stays. With `unlockOwnFolders`, a folder of this
// process's own user that lacks the owner's read, write or search permission gets them, on the very folder,
// before it is entered, so read-only trees (module caches) go too; nobody else's entry is ever changed.
// Returns 0 or the errno of the first failure. `released`, when given, gains the bytes of the blocks the removal
// set free, also where it failed part way: a file's when the name removed was its last link, a folder's own.
int removeTree(int dirFd, const QByteArray& name, dev_t device, bool unlockOwnFolders = false,
               qint64* released = nullptr);

// lstat of `name` in `dirFd`, with the id of the mount that holds it (0 where the kernel gives none).
// Returns 0 or the errno.
int lstatWithMount(int dirFd, const char* name, struct stat& st, std::uint64_t& mountId);

// Stands in one folder of a tree: down by name, back up by "..", checked against the folder it came down
// from. Only the folder it is in and the top's parent are held open, so depth costs no descriptors.
class FolderCursor {
public:
    // Starts in `topParentFd`, which it duplicates.
    explicit FolderCursor(int topParentFd);
    int fd() const { return current_ ? current_.get() : top_.get(); }
    size_t depth() const { return above_.size(); }
    // Into the folder `name` (no link followed); with `expected`, it must be that inode. Returns an errno.
    int descend(const QByteArray& name, const struct stat* expected = nullptr);
    // Back up one level; gives the folder just left. ESTALE when ".." is no longer the folder above.
    std::expected<UniqueFd, int> ascend();

private:
    struct Identity {
        dev_t device = 0;
        ino_t inode = 0;
    };
    UniqueFd top_;
    UniqueFd current_;
    Identity here_;
    std::vector<Identity> above_;
};

// A depth-first walk of the entry `name` in `parentFd` and, when asked to descend, of everything below it,
// without recursion and without following a link: an explicit stack of levels on a FolderCursor. Each
// entry comes as an Entry step; after descend() its entries follow and then its Leave step.
class TreeWalk {
public:
    struct Step {
        enum class Kind { Entry, Leave, Aborted };
        Kind kind = Kind::Entry;
        int dirFd = -1;  // the folder holding `name`
        QByteArray name;
        struct stat st {};          // Entry: lstat of the entry; Leave: of the folder as it was entered
        std::uint64_t mountId = 0;  // the mount that holds the entry (or the folder), 0 when not known
        int error = 0;              // Entry: the lstat failed; Leave: the folder could not be opened or listed;
                                    // Aborted: the walk lost its way back up and ends here
        int folderFd = -1;          // Leave: the folder itself, when it was opened
        size_t depth = 0;           // 0 for the top
    };

    // `topPath` is only what the top is shown as; the walk goes by descriptors.
    TreeWalk(int parentFd, QByteArray name, QString topPath = QString());
    // The next step; the descriptors it names stay valid until the next call.
    std::optional<Step> next();
    // Enter the folder of the Entry step just returned.
    void descend() { descend_ = true; }
    // The display path of a step's entry (the top's path and the names below it).
    QString pathOf(const Step& step) const;

private:
    struct Level {
        QByteArray name;
        struct stat st {};
        std::uint64_t mountId = 0;
        QByteArray names;  // entry names, each ended by a NUL
        qsizetype next = 0;
        int error = 0;
        qsizetype parentPathLength = 0;
    };

    FolderCursor cursor_;
    QByteArray topName_;
    QString topPath_;
    QString path_;  // of the folder the cursor is in, below the top
    std::vector<Level> levels_;
    Step last_;
    UniqueFd left_;
    bool started_ = false;
    bool descend_ = false;
    bool done_ = false;
};

// Calls `visit` for every entry name of an open folder ("." and ".." left out), in listing order.
// Returns 0 or the errno of the listing.
int forEachEntry(int dirFd, const std::function<void(const QByteArray&)>& visit);

}  // namespace tarnwick
