/*
 * Replaces a file's content in one step: the data goes to a new file in the same folder, is
 * flushed to disk, and is then renamed over the target. Other programs see either the old content
 * or the new, and a failure before the rename leaves the target as it was. Each of those failures
 * removes the temporary file.
 */
#include "platform/AtomicWriter.h"

#include "platform/FdIo.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::AtomicWriter {
namespace {

QString errnoText(const char* step, int err) {
    return QStringLiteral("%1: %2").arg(QString::fromLatin1(step), QString::fromLocal8Bit(std::strerror(err)));
}

}  // namespace

std::expected<void, QString> write(const QString& path, const QByteArray& data) {
    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    const QByteArray folder = QFile::encodeName(info.absolutePath());

    int fd = -1;
    QByteArray temp;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // Staying in the target's folder keeps both names on one file system, which rename needs.
        temp = folder + "/." + QFile::encodeName(info.fileName()) + ".tmp-" +
               QByteArray::number(QRandomGenerator::system()->generate64(), 36);
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        // O_EXCL refuses a name already taken; that alone earns another random name, up to 16
        // tries.
        if (fd < 0 && errno != EEXIST) return std::unexpected(errnoText("create", errno));
    }
    if (fd < 0) return std::unexpected(errnoText("create", EEXIST));

    // The umask cannot widen 0600, but an inherited ACL could; pin the mode on the descriptor.
    if (::fchmod(fd, 0600) != 0 || !FdIo::writeAll(fd, data) || ::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(temp.constData());
        return std::unexpected(errnoText("write", err));
    }
    // Some file systems report a failed write only at close, so this must succeed before the
    // target is replaced.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return std::unexpected(errnoText("close", err));
    }
    if (::rename(temp.constData(), target.constData()) != 0) {
        const int err = errno;
        ::unlink(temp.constData());
        return std::unexpected(errnoText("rename", err));
    }
    // Syncing the folder makes the rename itself last through a crash. Failure isn't reported, as
    // the new content is already in place.
    const int dirfd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return {};
}

}  // namespace tarnwick::AtomicWriter
