#pragma once
#include <QByteArray>
#include <QString>

#include <expected>
#include <sys/stat.h>

#include "platform/fs/UniqueFd.h"

namespace tarnwick {

// The hold of one process on the ledger: the lock of a file beside it, never skipped. A lock file in the way
// that is a dangling link or an empty folder of the user's own is replaced; anything else refuses. Where the
// file system has no locks (ENOLCK), the owner is named instead by an owner file made exclusively beside the
// lock file, holding its pid and start time; one whose process is gone is taken over.
class LedgerLock final {
public:
    enum class Problem {
        heldElsewhere,  // another process holds it now
        notAFile,       // the lock file is something else (a folder with entries, a link to a file, a pipe)
        notOurs,        // a link or folder of another user
        system,         // `error` says what failed
    };
    struct Failure {
        Problem problem = Problem::system;
        int error = 0;
    };

    LedgerLock() = default;
    LedgerLock(LedgerLock&& other) noexcept;
    LedgerLock& operator=(LedgerLock&& other) noexcept;
    ~LedgerLock();

    // Takes the lock file `name` in the folder `folder`, making it when missing; does not wait.
    static std::expected<LedgerLock, Failure> take(const QString& folder, const QByteArray& name);
    // Whether another process holds it now; takes and creates nothing.
    static bool heldElsewhere(const QString& folder, const QByteArray& name);
    // The owner file used where the file system has no locks.
    static QByteArray ownerFileName(const QByteArray& name) { return name + ".owner"; }

    // The lock call, so that tests can stand in a file system without locks; nullptr: flock.
    using LockCall = int (*)(int fd, int operation);
    static void setLockCall(LockCall call);

private:
    // Names this process in the owner file, or says who is named there.
    std::expected<void, Failure> takeOwnerFile(const QByteArray& name);
    void release();
    UniqueFd folder_;
    UniqueFd lock_;
    // Set while ownership is held by the owner file rather than the lock.
    QByteArray ownerFile_;
    struct stat ownerStat_ {};
};

}  // namespace tarnwick
