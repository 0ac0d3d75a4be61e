#pragma once
#include <QList>
#include <QString>

#include "platform/fs/FileIdentity.h"
#include "platform/fs/TreeSafety.h"
#include "platform/fs/UniqueFd.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include <sys/stat.h>

namespace tarnwick {

class MountInfo;
class SerialQueue;

// Why an item stayed where it was: the cause a caller tells apart, and the text that says it.
struct RecycleError {
    enum class Code {
        changed,           // the entry is no longer the item recorded when it was listed
        mountPoint,        // the item is a mount point
        holdsMount,        // something is mounted below the item
        unreadable,        // the item holds a folder or entry the user could not read: `where`
        othersEntry,       // the item holds an entry of another user, `where`, which the user could not remove later
        trashOutsideHome,  // the way to the user's Trash goes through a link out of the home: `trash` names it
        trashUnusable,     // no Trash could be opened or made for the item: `trash` names where, the text why
        notReached,        // the batch was stopped before it came to the item, which stays as it was
        failed,            // anything else: the text says what
    };
    Code code = Code::failed;
    QString text;
    QString where;  // the entry below the item that kept it in place
    QString trash;  // the Trash folder, or the mount that has none, of the two Trash codes
    // Of an item removed for good in part before the removal met what stopped it: the bytes set free.
    qint64 releasedBytes = 0;

    // Any other cause, by its text.
    RecycleError(QString text = {}) : text(std::move(text)) {}
    RecycleError(Code code, QString text) : code(code), text(std::move(text)) {}
    // Each code with its text; the Trash ones name the folder in `trash`.
    static RecycleError changed();
    static RecycleError mountPoint();
    static RecycleError trashOutsideHome(const QString& trash);
    static RecycleError trashUnusable(const QString& trash, const QString& cause);
    static RecycleError notReached();
    // The Trash itself was the trouble: every item bound for it fails alike.
    bool isTrashProblem() const { return code == Code::trashOutsideHome || code == Code::trashUnusable; }
    // What the tree check found.
    static RecycleError refused(const TreeConcern& concern);
    bool operator==(const RecycleError&) const = default;
};

// An entry opened from its folder and held (O_PATH, no link followed): while it is held its inode cannot pass to
// another file, so what is checked on it holds for the entry acted on.
struct HeldItem {
    UniqueFd fd;
    struct stat st {};
    std::uint64_t mountId = 0;  // of the item, which is its folder's
    struct stat parent {};      // the folder's, from the same check
};

// Opens `name` in the folder `parentFd` and holds it, when it is still the item `identity` recorded and is no
// mount point. Fails with changed (gone, or another file in its place), mountPoint, or the system's words.
// `folder`, when given, is what a look at that very folder found just now; else the folder is looked at here.
std::expected<HeldItem, RecycleError> openVerifiedItem(int parentFd, const QByteArray& name,
                                                       const FileIdentity& identity,
                                                       const EntryStatus* folder = nullptr);

// Moves single items to the user's Trash, each with its own outcome.
class Recycler {
public:
    virtual ~Recycler() = default;
    // Moves the item at `path` to the Trash; the error says why it stayed.
    virtual std::expected<void, RecycleError> trashOne(const QString& path) = 0;
    // The same, only while the entry is still the file `identity` names. This form checks it once and
    // then moves by path; the Trash recycler checks it on the held item at the move itself.
    virtual std::expected<void, RecycleError> trashIdentified(const QString& path, const FileIdentity& identity);
};

// The freedesktop Trash. An item on the mount of the user's own Trash goes there, one on another mount
// to that mount's top-directory Trash ($topdir/.Trash/$uid when .Trash is a sticky folder and no link,
// else $topdir/.Trash-$uid); nothing is ever copied between mounts, and a mount point is never moved.
// Each move goes through the item's parent descriptor with the item itself held open: its identity is
// checked on that descriptor, the record is written first, and an entry that is not the held item after
// the move is put back. No move replaces an entry, also where the file system lacks the no-replace rename.
// A Trash that cannot be used fails its items once per batch, and Trash folders a batch made but left
// empty go again.
class TrashRecycler final : public Recycler {
public:
    struct Item {
        QString path;           // absolute
        FileIdentity identity;  // as recorded when the item was listed
        // As listed. Only a batch of files moves several items at once: moving a folder changes what the
        // items below it find, so such a batch keeps its order.
        bool folder = true;
    };
    // The path the item now has in files/, or why it stayed.
    using Outcome = std::expected<QString, RecycleError>;
    using Completion = std::function<void(QList<Outcome>)>;
    // Asked before each item of a batch: true stops it there, and the items left are not reached.
    using Stop = std::function<bool()>;

    // Records a killed run of this program left without their item go when their Trash is next opened, and
    // those of the user's own Trash at the recycler's first move, wherever that goes.
    explicit TrashRecycler(QString home, std::shared_ptr<const MountInfo> mounts = {});
    ~TrashRecycler() override;
    TrashRecycler(const TrashRecycler&) = delete;
    TrashRecycler& operator=(const TrashRecycler&) = delete;

    std::expected<void, RecycleError> trashOne(const QString& path) override;
    std::expected<void, RecycleError> trashIdentified(const QString& path, const FileIdentity& identity) override;
    // Moves one item on the calling thread, if its entry is still the one recorded and holds nothing of
    // another mount or user, nor anything the user cannot read.
    Outcome recycle(const Item& item);

    // The Trash folders opened for a run of moves, by mount, so a batch verifies each only once.
    struct OpenTrashes;

    // Moves the items on the recycler's worker; `completion` runs there afterwards with one outcome per
    // item, in order. Batches run in the order they were given. A batch of files none of which lies below
    // another moves in a few lanes at once: items whose Trash names could meet share a lane and keep their
    // order in it, so each gets the outcome and the name it would get one after another. Once `stop`
    // says so, each lane ends after the item it is moving.
    void recycleBatch(QList<Item> items, Completion completion, Stop stop = {});

    // Called on the moving thread with each item's path before the item is looked at: a test holds a
    // batch there to make it as slow as a slow disk would.
    void setBeforeEachItem(std::function<void(const QString&)> hook);

    // Runs after an item's checks and its record, just before its move, with its path: the moment a test decides
    // a race at.
    void setBeforeMove(std::function<void(const QString& path)> hook) { beforeMove_ = std::move(hook); }
    // Runs once an item is in files/, before its record is let go and its outcome noted.
    void setAfterMove(std::function<void(const QString& path)> hook) { afterMove_ = std::move(hook); }

    // Removes the records a killed run of this program left without their item in the user's own Trash, once
    // per recycler: its first move does so, wherever it goes, and a caller with nothing to move may ask.
    void sweepHomeTrashOnce();

private:
    Outcome recycle(const Item& item, OpenTrashes& open);
    struct CarriedHints;
    QString home_;
    std::shared_ptr<const MountInfo> mounts_;
    std::unique_ptr<CarriedHints> carried_;
    std::function<void(const QString&)> beforeEachItem_;
    std::unique_ptr<SerialQueue> worker_;
    std::function<void(const QString&)> beforeMove_;
    std::function<void(const QString&)> afterMove_;
    std::once_flag homeSwept_;
};

}  // namespace tarnwick
