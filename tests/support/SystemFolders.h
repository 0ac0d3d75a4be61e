#pragma once
#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::test {

// Folders a root-only test makes outside its temporary folders (/Library/LaunchDaemons, /System/...):
// each one that was missing is made 0755, and removed again, innermost first, once it is empty. Tests
// holding one run one at a time, in every process and worktree: two of them sharing a folder would each
// leave it to the other, and it would stay behind. The lock is held on the root folder, which they all
// share and which leaves no lock file behind.
class SystemFolders {
public:
    SystemFolders() : SystemFolders(0) {}
    // Held at once, or none when another test holds them.
    static std::unique_ptr<SystemFolders> tryLock()
    {
        std::unique_ptr<SystemFolders> folders(new SystemFolders(LOCK_NB));
        return folders->locked_ ? std::move(folders) : nullptr;
    }
    SystemFolders(const SystemFolders&) = delete;
    SystemFolders& operator=(const SystemFolders&) = delete;
    ~SystemFolders()
    {
        for (const QString& folder : made_)
            ::rmdir(QFile::encodeName(folder).constData());
        if (lock_ >= 0)
            ::close(lock_);
    }

    // Makes the absolute path's missing folders; false when one cannot be made.
    bool make(const QString& path)
    {
        QString at;
        for (const QString& piece : path.split(u'/', Qt::SkipEmptyParts)) {
            at += u'/' + piece;
            struct stat st {};
            if (::lstat(QFile::encodeName(at).constData(), &st) == 0)
                continue;
            if (::mkdir(QFile::encodeName(at).constData(), 0755) != 0)
                return false;
            made_.prepend(at);
        }
        return true;
    }

    bool locked() const { return locked_; }

private:
    explicit SystemFolders(int flags) : lock_(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        locked_ = lock_ >= 0 && ::flock(lock_, LOCK_EX | flags) == 0;
    }

    int lock_;
    bool locked_ = false;
    QStringList made_;
};

}  // namespace tarnwick::test
