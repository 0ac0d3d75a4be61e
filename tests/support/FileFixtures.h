#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/fs/FileIdentity.h"

namespace tarnwick::test {

// The folder and everything below it last written at `when`, so that tests of age see a settled tree.
inline void setTreeModified(const QString& folder, const QDateTime& when)
{
    const timespec times[2] = {{when.toSecsSinceEpoch(), 0}, {when.toSecsSinceEpoch(), 0}};
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ::utimensat(AT_FDCWD, QFile::encodeName(it.next()).constData(), times, AT_SYMLINK_NOFOLLOW);
    ::utimensat(AT_FDCWD, QFile::encodeName(folder).constData(), times, AT_SYMLINK_NOFOLLOW);
}

// Writes `content` to `path`, making its folders; the path.
inline QString writeFileAt(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(content);
    return path;
}

// Writes out the file system that holds `path`. While the kernel allocates a file just written, its block
// count can read low for a moment (a sync anywhere on the disk may start that during a count), so sizes
// that are to agree are taken after this.
inline bool writeOutFileSystem(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::syncfs(fd) == 0;
    ::close(fd);
    return done;
}

// Whether anything is at `path`, a dangling link included.
inline bool entryExists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// Waits until nothing is at `path` (work on other threads took it away); false when it is still there
// after `limit`.
inline bool waitUntilGone(const QString& path, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (entryExists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the file holds; empty when it cannot be read.
inline QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The names in `folder`, hidden ones included, sorted; none when it cannot be listed.
inline QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The inode number the entry at `path` has now (a final link itself, not followed); 0 when there is none.
inline std::uint64_t inodeOf(const QString& path)
{
    const auto identity = fileIdentityOfPath(path);
    return identity ? identity->inode : 0;
}

// Sets or clears the immutable flag of the open file or folder (ext4): even root may then neither change its
// mode or times nor rename what lies in it, and a chmod is answered EPERM, as a FAT mount made with uid= answers.
inline bool setImmutable(int fd, bool on)
{
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

}  // namespace tarnwick::test
