#include "platform/PlistFile.h"

#include "platform/Plist.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::PlistFile {

namespace {
// Property lists of bundles, launch items and backups are small; refuse anything absurd.
constexpr qint64 kMaxBytes = 64 * 1024 * 1024;
}  // namespace

std::expected<QVariant, QString> read(const QString& path)
{
    // Non-blocking so that opening a FIFO does not wait for a writer.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(QStringLiteral("cannot open property list"));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(QStringLiteral("property list is not a regular file"));
    }
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::unexpected(QStringLiteral("cannot open property list"));
    }
    const QByteArray bytes = file.read(kMaxBytes + 1);
    if (bytes.size() > kMaxBytes)
        return std::unexpected(QStringLiteral("property list too large"));
    return Plist::parse(bytes);
}

}  // namespace tarnwick::PlistFile
