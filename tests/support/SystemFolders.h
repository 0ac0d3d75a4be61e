#pragma once
#include <QFile>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::test {

// Folders a root-only test makes outside its temporary folders (/Library/LaunchDaemons, /System/...):
// each one that was missing is made 0755, and removed again, innermost first, once it is empty. Other
// tests may use the same folders meanwhile, so nothing is removed that is not empty.
class SystemFolders {
public:
    SystemFolders() = default;
    SystemFolders(const SystemFolders&) = delete;
    SystemFolders& operator=(const SystemFolders&) = delete;
    ~SystemFolders()
    {
        for (const QString& folder : made_)
            ::rmdir(QFile::encodeName(folder).constData());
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

private:
    QStringList made_;
};

}  // namespace tarnwick::test
