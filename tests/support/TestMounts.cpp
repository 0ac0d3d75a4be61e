#include "support/TestMounts.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/mount.h>
#include <sys/stat.h>

namespace tarnwick::test {

TestMounts::~TestMounts()
{
    for (const QString& target : at_)
        ::umount2(QFile::encodeName(target).constData(), MNT_DETACH);
}

bool TestMounts::bind(const QString& source, const QString& target)
{
    if (::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(), nullptr, MS_BIND,
                nullptr) != 0)
        return false;
    at_.prepend(target);
    return true;
}

bool TestMounts::bindfs(const QString& source, const QString& target)
{
    if (QProcess::execute(QStringLiteral("bindfs"), {source, target}) != 0)
        return false;
    at_.prepend(target);
    return true;
}

void makeWayPassable(const QString& folder)
{
    for (QString at = QFileInfo(folder).absoluteFilePath(); at.size() > 1; at = QFileInfo(at).absolutePath()) {
        struct stat st {};
        const QByteArray native = QFile::encodeName(at);
        if (::stat(native.constData(), &st) == 0 && (st.st_mode & 0011) != 0011)
            ::chmod(native.constData(), (st.st_mode & 07777) | 0011);
    }
}

}  // namespace tarnwick::test
