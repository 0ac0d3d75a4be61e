#pragma once
#include <QList>
#include <QString>

#include <sys/types.h>
#include <unistd.h>

namespace tarnwick {

// A process that has a folder in use: a file or folder inside it open, or its working folder inside it.
struct FolderUser {
    qint64 pid = 0;
    QString name;  // the executable's name
    bool operator==(const FolderUser&) const = default;
};

// Which processes of the user have a folder in use. A writer that is no app the system knows of still
// loses what it writes when the folder is swapped away under it.
class FolderUsers {
public:
    virtual ~FolderUsers() = default;
    // `folder` is an absolute path; links in it are resolved first. The calling process is never listed.
    virtual QList<FolderUser> processesUsing(const QString& folder) const = 0;

    static const FolderUsers& system();
};

// Reads /proc/<pid>/fd and /proc/<pid>/cwd of the processes of one user. A process whose descriptors
// cannot be read (another user's, or one that forbids it) is not seen.
class ProcFolderUsers final : public FolderUsers {
public:
    explicit ProcFolderUsers(QString procRoot = QStringLiteral("/proc"), uid_t uid = ::getuid(),
                             pid_t self = ::getpid());
    QList<FolderUser> processesUsing(const QString& folder) const override;

private:
    QString procRoot_;
    uid_t uid_;
    pid_t self_;
};

// Users given by the test; remembers the folders it was asked about.
class FakeFolderUsers final : public FolderUsers {
public:
    QList<FolderUser> users;
    mutable QStringList asked;
    QList<FolderUser> processesUsing(const QString& folder) const override
    {
        asked << folder;
        return users;
    }
};

}  // namespace tarnwick
