#pragma once
#include <QByteArray>
#include <QString>

#include <memory>
#include <sys/stat.h>

namespace tarnwick {

// Told just before each system call of a relocation that changes the file system or makes it durable, with
// the call's name; a test stops the process there to see what a kill at that moment leaves behind.
class RelocationStepObserver {
public:
    virtual ~RelocationStepObserver() = default;
    virtual void willStep(const char* call) = 0;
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
    // Copies the regular file `name` of `sourceDirFd` (whose lstat is `st`) to a new file of the same name in
    // `destinationDirFd`: holes, mode, times and user extended attributes kept.
    virtual int copyFileAt(int sourceDirFd, const QByteArray& name, const struct stat& st, int destinationDirFd) = 0;
    // A new symbolic link holding `text`.
    virtual int makeLinkAt(const QByteArray& text, int dirFd, const QByteArray& name) = 0;
    virtual int makeLink(const QByteArray& text, const QString& path) = 0;
    // A move that never replaces what is at `to`.
    virtual int rename(const QString& from, const QString& to) = 0;
    // Removes a file, a link or a whole folder tree without following links or entering another mount
    // (a bind mount of the same file system included): what lies on another mount stays, and the call
    // reports EXDEV.
    virtual int removeTree(const QString& path) = 0;
    // Removes a folder only when it is empty.
    virtual int removeEmptyFolder(const QString& path) = 0;
    // Makes everything written to the file system that holds `path` durable.
    virtual int syncFileSystem(const QString& path) = 0;
    // Makes the names in the folder `path` durable (after a rename or link in it).
    virtual int syncFolder(const QString& path) = 0;
};

class PosixRelocationFileOps : public RelocationFileOps {
public:
    explicit PosixRelocationFileOps(std::shared_ptr<RelocationStepObserver> observer = {})
        : observer_(std::move(observer)) {}

    int createFolders(const QString& path) override;
    int createFolderAt(int parentFd, const QByteArray& name, mode_t mode) override;
    int copyFileAt(int sourceDirFd, const QByteArray& name, const struct stat& st, int destinationDirFd) override;
    int makeLinkAt(const QByteArray& text, int dirFd, const QByteArray& name) override;
    int makeLink(const QByteArray& text, const QString& path) override;
    int rename(const QString& from, const QString& to) override;
    int removeTree(const QString& path) override;
    int removeEmptyFolder(const QString& path) override;
    int syncFileSystem(const QString& path) override;
    int syncFolder(const QString& path) override;

    static std::shared_ptr<RelocationFileOps> shared();

protected:
    void step(const char* call) const {
        if (observer_) observer_->willStep(call);
    }

private:
    std::shared_ptr<RelocationStepObserver> observer_;
};

// The platform's wording of an errno value.
QString fileErrorDescription(int error);

}  // namespace tarnwick
