#pragma once
#include <QByteArray>
#include <QString>

#include <memory>
#include <sys/stat.h>

namespace tarnwick {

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
    // Removes a file, a link or a whole folder tree without following links or leaving the path's device.
    virtual int removeTree(const QString& path) = 0;
    // Removes a folder only when it is empty.
    virtual int removeEmptyFolder(const QString& path) = 0;
    // Makes everything written to the file system that holds `path` durable.
    virtual int syncFileSystem(const QString& path) = 0;
};

class PosixRelocationFileOps : public RelocationFileOps {
public:
    int createFolders(const QString& path) override;
    int createFolderAt(int parentFd, const QByteArray& name, mode_t mode) override;
    int copyFileAt(int sourceDirFd, const QByteArray& name, const struct stat& st, int destinationDirFd) override;
    int makeLinkAt(const QByteArray& text, int dirFd, const QByteArray& name) override;
    int makeLink(const QByteArray& text, const QString& path) override;
    int rename(const QString& from, const QString& to) override;
    int removeTree(const QString& path) override;
    int removeEmptyFolder(const QString& path) override;
    int syncFileSystem(const QString& path) override;

    static std::shared_ptr<RelocationFileOps> shared();
};

// The platform's wording of an errno value.
QString fileErrorDescription(int error);

}  // namespace tarnwick
