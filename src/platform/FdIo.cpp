#include "platform/FdIo.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::FdIo {
namespace {

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool writeAll(int fd, const QByteArray& data) {
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += n;
    }
    return true;
}

std::expected<QByteArray, ReadError> readRegularFile(const QString& path, qint64 maxBytes, FinalLink link) {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (link == FinalLink::refuse ? O_NOFOLLOW : 0);
    const Descriptor file{::open(QFile::encodeName(path).constData(), flags)};
    if (file.fd < 0) {
        if (errno == ENOENT) return std::unexpected(ReadError::missing);
        return std::unexpected(errno == ELOOP ? ReadError::notRegular : ReadError::failed);
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(ReadError::failed);
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError::notRegular);
    if (st.st_size > maxBytes) return std::unexpected(ReadError::tooLarge);

    // The size can change while reading; the cap holds whatever fstat said.
    QByteArray data;
    data.resize(qsizetype(st.st_size) + 1);
    qsizetype done = 0;
    for (;;) {
        if (done == data.size()) {
            if (data.size() > maxBytes) return std::unexpected(ReadError::tooLarge);
            data.resize(std::min<qint64>(maxBytes + 1, qint64(data.size()) * 2 + 4096));
        }
        const ssize_t n = ::read(file.fd, data.data() + done, size_t(data.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError::failed);
        }
        if (n == 0) break;
        done += n;
    }
    if (done > maxBytes) return std::unexpected(ReadError::tooLarge);
    data.truncate(done);
    return data;
}

bool setRegularFileMode(const QString& path, mode_t mode) {
    // Not even opened unless it is a regular file: opening a device can have effects of its own.
    struct stat before {};
    if (::lstat(QFile::encodeName(path).constData(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    const Descriptor file{::open(QFile::encodeName(path).constData(),
                                 O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW)};
    if (file.fd < 0) return false;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::fchmod(file.fd, mode) == 0;
}

}  // namespace tarnwick::FdIo
