// Test client for the helper's end-to-end test: makes one request over the real socket and prints what
// came back, one line each: "reply <json>" or "error <code>". "repeat <n> <trashDir> <payload>..." makes the
// same trash request n times, each over a connection of its own, and prints how often each answer came
// ("<count> reply <json>", "<count> error <code>", "<count> timeout"). Its other commands play a hostile
// client that passes the peer check: connections that send nothing, many connections, frames left unfinished;
// "handed" sends pins that carry other descriptors than a pidfd; "hold <ms>" only runs that long.
#include "helper/allowlist/HelperProtocol.h"
#include "ipc/IpcConnection.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStringList>

#include "ipc/IpcFraming.h"
#include "ipc/IpcPeerPin.h"
#include "ipc/IpcSocketAddress.h"
#include "platform/system/Workers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tarnwick;
using namespace std::chrono;

namespace {

// Connects and waits for the greeting; -1 when the helper closed the connection instead.
int connectGreeted(const QString& socketPath)
{
    const auto fd = connectUnixSocket(socketPath);
    if (!fd)
        return -1;
    sendIpcClientPin(*fd);
    const auto hello = IpcFraming::read(*fd, kIpcMaxFrameBytes, steady_clock::now() + seconds(5));
    if (!hello || !hello->contains(QLatin1String("hello"))) {
        ::close(*fd);
        return -1;
    }
    return *fd;
}

// Milliseconds until the helper closes `fd`, or -1 when it is still open after `limit`.
long long closedAfter(int fd, milliseconds limit)
{
    const auto start = steady_clock::now();
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, int(limit.count())) == 1 && ::recv(fd, &c, 1, MSG_PEEK) <= 0)
        return duration_cast<milliseconds>(steady_clock::now() - start).count();
    return -1;
}

// A descriptor of `kind` to hand over in place of a pidfd: "tcp", a loopback TCP socket lingering for days
// with unsent data queued to a listener that never reads (`listener`, made on first use); "fifo", a named
// pipe; "socketpair", one end of a socket pair (the other is kept open in `kept`); "file:<path>", that file
// opened to read. -1 when it cannot be made.
int handedDescriptor(const QString& kind, int& listener, std::vector<int>& kept)
{
    if (kind.startsWith(QLatin1String("file:")))
        return ::open(QFile::encodeName(kind.mid(5)).constData(), O_RDONLY | O_CLOEXEC);
    if (kind == QLatin1String("tcp")) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0) {
            listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 64) != 0)
                return -1;
        }
        if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return -1;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return -1;
        const linger days{1, 1000000};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &days, sizeof days);
        const QByteArray data(64 * 1024, 'u');
        while (::send(fd, data.constData(), size_t(data.size()), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
        return fd;
    }
    if (kind == QLatin1String("fifo")) {
        char folder[] = "/tmp/twk-handed-XXXXXX";
        if (!::mkdtemp(folder))
            return -1;
        const QByteArray path = QByteArray(folder) + "/fifo";
        const int fd = ::mkfifo(path.constData(), 0600) == 0 ? ::open(path.constData(), O_RDWR | O_CLOEXEC) : -1;
        ::unlink(path.constData());
        ::rmdir(folder);
        return fd;
    }
    if (kind == QLatin1String("socketpair")) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return -1;
        kept.push_back(pair[1]);
        return pair[0];
    }
    return -1;
}

// A pin, its credentials true, that carries `handed` in place of a pidfd.
bool sendPinCarrying(int fd, const std::vector<int>& handed)
{
    char byte = 'P';
    iovec data{&byte, 1};
    std::vector<char> control(CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(handed.size() * sizeof(int)));
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* credentials = CMSG_FIRSTHDR(&message);
    credentials->cmsg_level = SOL_SOCKET;
    credentials->cmsg_type = SCM_CREDENTIALS;
    credentials->cmsg_len = CMSG_LEN(sizeof(ucred));
    const ucred own{::getpid(), ::geteuid(), ::getegid()};
    std::memcpy(CMSG_DATA(credentials), &own, sizeof own);
    cmsghdr* rights = CMSG_NXTHDR(&message, credentials);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(handed.size() * sizeof(int));
    std::memcpy(CMSG_DATA(rights), handed.data(), handed.size() * sizeof(int));
    return ::sendmsg(fd, &message, MSG_NOSIGNAL) == 1;
}

// idle <holdMs>: connects, prints "greeted" once the helper has greeted it, sends nothing, then prints
// "closed <ms>" or "open".
// connections <n>: opens n connections at once, prints "greeted <g> closed <c>".
// partial <n> <bytes> <holdMs>: n connections each announce a 16 MiB frame and send <bytes> of it; prints
// "greeted <g>" once everything is sent, then holds them <holdMs>.
int attack(const QString& socketPath, const QString& command, char** args, int count)
{
    if (command == QLatin1String("idle") && count == 1) {
        const int fd = connectGreeted(socketPath);
        if (fd < 0)
            return 1;
        std::printf("greeted\n");
        std::fflush(stdout);
        const long long after = closedAfter(fd, milliseconds(std::atoll(args[0])));
        std::printf(after < 0 ? "open\n" : "closed %lld\n", after);
        return 0;
    }
    if (command == QLatin1String("connections") && count == 1) {
        std::vector<int> open;
        int closed = 0;
        for (int i = 0; i < std::atoi(args[0]); ++i) {
            const int fd = connectGreeted(socketPath);
            fd < 0 ? ++closed : (open.push_back(fd), 0);
        }
        std::printf("greeted %d closed %d\n", int(open.size()), closed);
        return 0;
    }
    // handed <kind> <n> [<each>]: n connections each send a pin that carries <each> (1 unless given)
    // descriptors of <kind> (see handedDescriptor) in place of a pidfd; framed <kind> <n>: n greeted
    // connections each send such a descriptor with the start of a frame too large to read. Both print
    // "closed <c> of <n>", c those the helper closed in 10 s.
    const bool framed = command == QLatin1String("framed");
    if ((framed || command == QLatin1String("handed")) && (count == 2 || (!framed && count == 3))) {
        const int each = count == 3 ? std::atoi(args[2]) : 1;
        int listener = -1;
        std::vector<int> kept, open;
        for (int i = 0; i < std::atoi(args[1]); ++i) {
            std::vector<int> handed;
            for (int k = 0; k < each; ++k)
                handed.push_back(handedDescriptor(QString::fromLocal8Bit(args[0]), listener, kept));
            const int fd = framed ? connectGreeted(socketPath) : connectUnixSocket(socketPath).value_or(-1);
            if (std::find(handed.begin(), handed.end(), -1) != handed.end() || fd < 0)
                return 3;
            // Sent after the greeting, the pin's byte starts a frame header, one of far more than 16 MiB.
            const bool sent = sendPinCarrying(fd, handed) && (!framed || ::send(fd, "\0\0\0", 3, MSG_NOSIGNAL) == 3);
            if (!sent)
                return 4;
            for (int h : handed)
                ::close(h);
            open.push_back(fd);
        }
        int closed = 0;
        const auto end = steady_clock::now() + seconds(10);
        for (int fd : open) {
            const auto left = std::max(milliseconds(0), duration_cast<milliseconds>(end - steady_clock::now()));
            closed += closedAfter(fd, left) >= 0 ? 1 : 0;
        }
        std::printf("closed %d of %d\n", closed, int(open.size()));
        return 0;
    }
    // zeros <n>: n connections each send a whole frame of the largest size holding [0,0,...], all at once;
    // prints "closed <c> of <n>", c those the helper closed in 20 s.
    if (command == QLatin1String("zeros") && count == 1) {
        // Connected first: the helper idles out when no connection is open, and making the frame takes time.
        std::vector<int> open;
        for (int i = 0; i < std::atoi(args[0]); ++i) {
            if (const int fd = connectGreeted(socketPath); fd >= 0)
                open.push_back(fd);
        }
        const QByteArray frame = IpcFraming::frame("[0" + QByteArray(",0").repeated((kIpcMaxFrameBytes - 4) / 2) + "]");
        std::vector<std::thread> senders;
        std::atomic<int> closed{0};
        for (int fd : open) {
            senders.emplace_back([&frame, &closed, fd] {
                for (qsizetype done = 0; done < frame.size();) {
                    const ssize_t n = ::send(fd, frame.constData() + done, size_t(frame.size() - done), MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    done += n;
                }
                closed += closedAfter(fd, seconds(20)) >= 0 ? 1 : 0;
            });
        }
        for (std::thread& sender : senders)
            sender.join();
        std::printf("closed %d of %d\n", closed.load(), int(open.size()));
        return 0;
    }
    // hold <ms>: stays alive that long, a genuine client that happens to run.
    if (command == QLatin1String("hold") && count == 1) {
        std::this_thread::sleep_for(milliseconds(std::atoll(args[0])));
        return 0;
    }
    if (command == QLatin1String("partial") && count == 3) {
        const QByteArray frame = QByteArray("\x01\x00\x00\x00", 4) + QByteArray(std::atoll(args[1]), 'x');
        std::vector<int> open;
        for (int i = 0; i < std::atoi(args[0]); ++i) {
            if (const int fd = connectGreeted(socketPath); fd >= 0)
                open.push_back(fd);
        }
        for (int fd : open) {
            for (qsizetype done = 0; done < frame.size();) {
                const ssize_t n = ::send(fd, frame.constData() + done, size_t(frame.size() - done), MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                done += n;
            }
        }
        std::printf("greeted %d\n", int(open.size()));
        std::fflush(stdout);
        std::this_thread::sleep_for(milliseconds(std::atoll(args[2])));
        return 0;
    }
    return 2;
}

// One request over a new connection: "reply <json>", "error <code>" or "timeout".
QString request(const QString& socketPath, const QString& selector, const QJsonArray& arguments, int timeoutMs)
{
    auto connection = IpcConnection::create({socketPath, HelperProtocol::interface(), true,
                                             [](std::function<void()> reader) { Workers::runNow(std::move(reader)); }});
    connection->resume();
    auto outcome = std::make_shared<std::promise<QString>>();
    auto future = outcome->get_future();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    connection->call(
        selector, arguments,
        [outcome, answered](const QJsonValue& value) {
            if (answered->exchange(true))
                return;
            const QJsonDocument document =
                value.isObject() ? QJsonDocument(value.toObject()) : QJsonDocument(QJsonArray{value});
            outcome->set_value("reply " + QString::fromUtf8(document.toJson(QJsonDocument::Compact)));
        },
        [outcome, answered](const IpcError& error) {
            if (!answered->exchange(true))
                outcome->set_value("error " + QString::number(error.code));
        });
    const bool ready = future.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    connection->invalidate();
    return ready ? future.get() : QStringLiteral("timeout");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s <socket> version | trash <trashDir> <payload>... | idle <ms> | "
                     "connections <n> | partial <n> <bytes> <ms> | hold <ms> | repeat <n> <trashDir> <payload>...\n",
                     argv[0]);
        return 2;
    }
    const QString socketPath = QString::fromLocal8Bit(argv[1]);
    const QString command = QString::fromLocal8Bit(argv[2]);
    if (command == QLatin1String("repeat") && argc >= 5) {
        QJsonArray payloads;
        for (int i = 5; i < argc; ++i)
            payloads.append(QString::fromLocal8Bit(argv[i]));
        const QJsonArray arguments{QJsonValue(payloads), QString::fromLocal8Bit(argv[4])};
        QMap<QString, int> answers;
        for (int i = 0; i < std::atoi(argv[3]); ++i)
            ++answers[request(socketPath, QLatin1String(HelperProtocol::kTrashItemsSelector), arguments,
                              HelperProtocol::kActingRequestTimeoutMs)];
        for (auto it = answers.begin(); it != answers.end(); ++it)
            std::printf("%d %s\n", it.value(), it.key().toUtf8().constData());
        return 0;
    }
    if (command != QLatin1String("version") && command != QLatin1String("trash"))
        return attack(socketPath, command, argv + 3, argc - 3);
    QString selector;
    QJsonArray arguments;
    int timeoutMs = HelperProtocol::kActingRequestTimeoutMs;
    if (command == QLatin1String("version")) {
        selector = QLatin1String(HelperProtocol::kProtocolVersionSelector);
        timeoutMs = HelperProtocol::kProtocolVersionTimeoutMs;
    } else if (command == QLatin1String("trash") && argc >= 4) {
        selector = QLatin1String(HelperProtocol::kTrashItemsSelector);
        QJsonArray payloads;
        for (int i = 4; i < argc; ++i)
            payloads.append(QString::fromLocal8Bit(argv[i]));
        arguments = {QJsonValue(payloads), QString::fromLocal8Bit(argv[3])};
    } else {
        return 2;
    }

    const QString answer = request(socketPath, selector, arguments, timeoutMs);
    std::printf("%s\n", answer.toUtf8().constData());
    std::fflush(stdout);
    return answer == QLatin1String("timeout") ? 1 : 0;
}
