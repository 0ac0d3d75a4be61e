// Bytes from the other end of the helper's socket: frames read as both ends read them, each message
// checked against the helper's interface the way a request or a reply is, and trash items parsed.
#include "FuzzSupport.h"
#include "helper/allowlist/HelperProtocol.h"
#include "helper/allowlist/TrashPayload.h"
#include "ipc/IpcFraming.h"
#include "ipc/IpcInterface.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tarnwick;

namespace {

// The largest input run: frames of a megabyte, a writer thread feeding the socket while they are read, as a
// peer would (the socket's buffer holds far less).
constexpr size_t maxInput = 1 << 20;

void checkRequest(const QJsonObject& message)
{
    qint64 items = 0;
    const QJsonValue id = message.value(QLatin1String("id"));
    const QJsonValue selector = message.value(QLatin1String("method"));
    const QJsonValue arguments = message.value(QLatin1String("args"));
    if (message.size() != 3 || !ipcValueMatches(id, IpcType::Integer, items) || !selector.isString() ||
        !arguments.isArray())
        return;
    const IpcMethod* method = HelperProtocol::interface().find(selector.toString());
    const QJsonArray list = arguments.toArray();
    if (!method || size_t(list.size()) != method->arguments.size())
        return;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (!ipcValueMatches(list.at(i), method->arguments[size_t(i)], items))
            return;
    }
    if (method->selector == QLatin1String(HelperProtocol::kTrashItemsSelector)) {
        for (const QJsonValue& item : list.at(0).toArray())
            (void)parseTrashPayload(item.toString());
    }
}

void checkReply(const QJsonObject& message)
{
    const QJsonValue value = message.value(QLatin1String("value"));
    for (IpcType type : {IpcType::Integer, IpcType::String, IpcType::StringArray, IpcType::StringMap,
                         IpcType::BatchReply, IpcType::SnapshotListing}) {
        qint64 items = 0;
        (void)ipcValueMatches(value, type, items);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > maxInput)
        return -1;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        std::abort();
    std::thread writer([&] {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::send(fds[0], data + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;  // the reader stopped at a bad frame and shut its end
            done += size_t(n);
        }
        ::shutdown(fds[0], SHUT_WR);
    });
    while (true) {
        const auto message = IpcFraming::read(fds[1]);
        if (!message)
            break;
        checkRequest(*message);
        checkReply(*message);
    }
    ::shutdown(fds[1], SHUT_RDWR);
    writer.join();
    ::close(fds[0]);
    ::close(fds[1]);
    return 0;
}
