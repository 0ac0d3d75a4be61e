#include "support/ConnectedChild.h"

#include "ipc/IpcPeerPin.h"

#include <QFile>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::test {

ConnectedChild::ConnectedChild(const QString& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(socketPath);
    if (size_t(native.size()) >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, native.constData(), size_t(native.size()));
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listening, 1) != 0 || ::pipe2(command_, O_CLOEXEC) != 0) {
        if (listening >= 0)
            ::close(listening);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(command_[1]);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || sendIpcClientPin(fd) != 0)
            ::_exit(1);
        char c = 0;
        while (::read(command_[0], &c, 1) == 1)
            if (c == 'c')
                ::close(fd);
        ::_exit(0);
    }
    ::close(command_[0]);
    command_[0] = -1;
    if (pid_ > 0)
        server_ = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listening);
}

ConnectedChild::~ConnectedChild()
{
    exit();
    if (server_ >= 0)
        ::close(server_);
}

void ConnectedChild::closeItsEnd()
{
    (void)!::write(command_[1], "c", 1);
}

void ConnectedChild::exit()
{
    if (command_[1] >= 0) {
        ::close(command_[1]);
        command_[1] = -1;
    }
    if (pid_ > 0) {
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

}  // namespace tarnwick::test
