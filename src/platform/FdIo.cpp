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
