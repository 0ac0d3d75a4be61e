#pragma once
#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <vector>

namespace tarnwick {

// Told just before each system call of a relocation that changes the file system or makes it durable, with
// the call's name; a test stops the process there to see what a kill at that moment leaves behind. Copies
// and removals run on several threads, so it is told from any of them, at the same time.
class RelocationStepObserver {
public:
    virtual ~RelocationStepObserver() = default;
    virtual void willStep(const char* call) = 0;
};

// What the copies of one tree share: the copy inside the kernel (copy_file_range) is tried until the kernel
// first says it cannot copy between these two file systems; the other files go by reads and writes at once.
struct RelocationCopyState {
    std::atomic<bool> inKernel{true};
};

// Every call that changes the file system during a relocation. Each returns 0 or an errno value, so a test
// can fail any single call; the production form is `PosixRelocationFileOps`.
class RelocationFileOps {
public:
    virtual ~RelocationFileOps() = default;

    // The folder and any missing parents; an existing folder (not a link) is fine.
    virtual int createFolders(const QString& path) = 0;
    // One new folder `name` in the open folder `parentFd`; never an existing one.
    virtual int createFolderAt(int parentFd, const QByteArray& name, mode_t mode) = 0;
    // Copies the regular file `name` of `sourceDirFd` to a new file of the same name in `destinationDirFd`:
    // holes, mode, times and user extended attributes kept. What is copied is what was opened: anything but
    // a regular file there gives ESTALE, and one on another mount than `mountId` (when not 0) gives EXDEV.
    // `copied` receives its size. Called from several threads at once.
    virtual int copyFileAt(int sourceDirFd, const QByteArray& name, int destinationDirFd, std::uint64_t mountId,
                           RelocationCopyState& state, std::int64_t* copied) = 0;
    // A new symbolic link holding `text`.
    virtual int makeLinkAt(const QByteArray& text, int dirFd, const QByteArray& name) = 0;
    // The same at a path.
    virtual int makeLink(const QByteArray& text, const QString& path) = 0;
    // A new name `to` in `toDirFd` for the file `from` of `fromDirFd` (a hard link).
    virtual int hardLinkAt(int fromDirFd, const QByteArray& from, int toDirFd, const QByteArray& to) = 0;
    // A move that never replaces what is at `to`.
    virtual int rename(const QString& from, const QString& to) = 0;
    // Removes a file, a link or a whole folder tree without following links or entering another mount
    // (a bind mount of the same file system included): what lies on another mount stays, and the call
    // reports EXDEV. Folders are emptied on several threads at once.
    virtual int removeTree(const QString& path) = 0;
    // Removes a folder only when it is empty.
    virtual int removeEmptyFolder(const QString& path) = 0;
    // Makes everything written to the file system that holds `path` durable.
    virtual int syncFileSystem(const QString& path) = 0;
    // Makes the names in the folder `path` durable (after a rename or link in it).
    virtual int syncFolder(const QString& path) = 0;
};

// The real file operations, through descriptors.
class PosixRelocationFileOps : public RelocationFileOps {
public:
    explicit PosixRelocationFileOps(std::shared_ptr<RelocationStepObserver> observer = {})
        : observer_(std::move(observer))
    {
    }

    int createFolders(const QString& path) override;
    int createFolderAt(int parentFd, const QByteArray& name, mode_t mode) override;
    int copyFileAt(int sourceDirFd, const QByteArray& name, int destinationDirFd, std::uint64_t mountId,
                   RelocationCopyState& state, std::int64_t* copied) override;
    int makeLinkAt(const QByteArray& text, int dirFd, const QByteArray& name) override;
    int makeLink(const QByteArray& text, const QString& path) override;
    int hardLinkAt(int fromDirFd, const QByteArray& from, int toDirFd, const QByteArray& to) override;
    int rename(const QString& from, const QString& to) override;
    int removeTree(const QString& path) override;
    int removeEmptyFolder(const QString& path) override;
    int syncFileSystem(const QString& path) override;
    int syncFolder(const QString& path) override;

    // The one production instance.
    static std::shared_ptr<RelocationFileOps> shared();

protected:
    void step(const char* call) const
    {
        if (observer_)
            observer_->willStep(call);
    }

private:
    std::shared_ptr<RelocationStepObserver> observer_;
};

// A few threads for the file work of one call (copying, hashing, removing), gone when the call ends: tasks
// run in any order, and the group waits for all of them before it goes. With `newestFirst` the task given
// last runs first, which keeps a walk that gives tasks for the folders it finds close to depth first, so few
// folders are open at once. With a `backlog`, `post` waits while that many tasks are waiting to run. The
// threads are the relocation pool's, at the priority of the thread that makes the group.
class RelocationWorkers {
public:
    explicit RelocationWorkers(bool newestFirst = false, size_t backlog = 0, int threads = defaultThreads());
    ~RelocationWorkers();
    RelocationWorkers(const RelocationWorkers&) = delete;
    RelocationWorkers& operator=(const RelocationWorkers&) = delete;

    void post(std::function<void()> task);
    // Until every task given so far (and every task they gave) has run; false when `timeout` passed first.
    bool waitIdle(std::chrono::milliseconds timeout);
    void waitIdle();
    // Enough threads to keep a disk and the hashing busy, not more than the machine has (at least two,
    // so reading and hashing overlap on one core as well).
    static int defaultThreads();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The platform's wording of an errno value.
QString fileErrorDescription(int error);

}  // namespace tarnwick
