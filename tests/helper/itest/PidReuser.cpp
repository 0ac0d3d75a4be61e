// A hostile client that tries to pass for a genuine one by its pid, as a pid reused after wrapping round
// would let it: reuse <socket> <genuine client> <how> <trashDir> <payload>. A child of it connects and
// exits at once; this process keeps the connection, prints "connector <pid>", waits until the genuine
// client runs under that pid, then speaks on the connection: with its own pin ("own-pin"), with its own
// credentials and a pidfd of the genuine client ("borrowed-pin"), or with no pin ("no-pin"). Prints
// "refused" when the helper never greets it, else "reply <json>" or "no reply" for a trash request.
#include "helper/allowlist/HelperProtocol.h"
#include "ipc/IpcFraming.h"
#include "ipc/IpcPeerPin.h"
#include "ipc/IpcSocketAddress.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <climits>
#include <cstdio>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarnwick;
using namespace std::chrono;

int main(int argc, char** argv)
{
    if (argc != 7 || QByteArray(argv[1]) != "reuse")
        return 2;
    const auto address = unixSocketAddress(QString::fromLocal8Bit(argv[2]));
    const QByteArray genuine = argv[3];
    const QByteArray how = argv[4];
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!address || fd < 0)
        return 3;
    // No thread has started yet: the child may do more than system calls.
    const pid_t connector = ::fork();
    if (connector == 0)
        ::_exit(::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0 ? 0 : 1);
    int status = 0;
    if (connector < 0 || ::waitpid(connector, &status, 0) != connector || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return 4;
    std::printf("connector %d\n", int(connector));
    std::fflush(stdout);

    const QByteArray exe = "/proc/" + QByteArray::number(connector) + "/exe";
    bool running = false;
    for (int i = 0; i < 2000 && !running; ++i) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(exe.constData(), target, sizeof target);
        running = n > 0 && QByteArray(target, int(n)) == genuine;
        if (!running)
            std::this_thread::sleep_for(milliseconds(10));
    }
    if (!running) {
        std::printf("no genuine client\n");
        return 5;
    }
    if (how == "own-pin")
        sendIpcClientPin(fd);
    else if (how == "borrowed-pin")
        sendIpcPin(fd, ::getpid(), ::geteuid(), ::getegid(), int(::syscall(SYS_pidfd_open, connector, 0)));
    else if (how != "no-pin")
        return 2;

    const auto hello = IpcFraming::read(fd, kIpcMaxFrameBytes, steady_clock::now() + seconds(20));
    if (!hello || !hello->contains(QLatin1String("hello"))) {
        std::printf("refused\n");
        return 0;
    }
    const QJsonObject request{{QStringLiteral("id"), 1},
                              {QStringLiteral("method"), QLatin1String(HelperProtocol::kTrashItemsSelector)},
                              {QStringLiteral("args"), QJsonArray{QJsonArray{QString::fromLocal8Bit(argv[6])},
                                                                  QString::fromLocal8Bit(argv[5])}}};
    const auto answer = IpcFraming::write(fd, request)
                            ? IpcFraming::read(fd, kIpcMaxFrameBytes, steady_clock::now() + seconds(60))
                            : std::unexpected(IpcFraming::FrameError::Closed);
    if (!answer) {
        std::printf("no reply\n");
        return 0;
    }
    std::printf(
        "reply %s\n",
        QJsonDocument(answer->value(QLatin1String("reply")).toObject()).toJson(QJsonDocument::Compact).constData());
    return 0;
}
