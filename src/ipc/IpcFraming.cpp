#include "ipc/IpcFraming.h"

#include "ipc/IpcHandedDescriptors.h"
#include "ipc/IpcInterface.h"

#include <QJsonDocument>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::IpcFraming {
namespace {

// Waits until `fd` is ready for `events`; false when the deadline passed first.
bool waitReady(int fd, short events, const Deadline& deadline)
{
    if (!deadline)
        return true;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, int(std::min<qint64>(left.count(), INT_MAX)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true;  // let the read or write report the error
    }
}

// Reads exactly `size` bytes; Closed when the stream ends before the first byte of a frame. What arrives is
// kept in blocks the size of what came, so a length prefix alone, or a frame left unfinished, costs only
// the bytes that were sent; the whole is put together once it is complete.
// `check` sees each piece as it arrives; a piece it refuses ends the read (BadJson).
std::expected<QByteArray, FrameError> readExactly(int fd, qsizetype size, bool atFrameStart, const Deadline& deadline,
                                                  JsonBounds* check = nullptr)
{
    constexpr qsizetype kBlock = 256 * 1024;
    std::vector<QByteArray> blocks;
    qsizetype received = 0;
    qsizetype blockEnd = 0;  // where the current block is full
    while (received < size) {
        if (blocks.empty() || received == blockEnd) {
            blockEnd = received + std::min(kBlock, size - received);
            blocks.emplace_back();
            blocks.back().reserve(blockEnd - received);
        }
        QByteArray& block = blocks.back();
        if (!waitReady(fd, POLLIN, deadline))
            return std::unexpected(FrameError::TimedOut);
        const qsizetype old = block.size();
        const qsizetype want = blockEnd - received;
        block.resize(old + want);
        const ssize_t n = receiveClosingHanded(fd, block.data() + old, size_t(want), deadline ? MSG_DONTWAIT : 0);
        block.resize(old + std::max<ssize_t>(n, 0));
        if (n == 0)
            return std::unexpected(received == 0 && atFrameStart ? FrameError::Closed : FrameError::Io);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return std::unexpected(FrameError::Io);
        }
        if (check && !check->feed(QByteArrayView(block.constData() + old, n)))
            return std::unexpected(FrameError::BadJson);
        received += n;
    }
    if (blocks.size() == 1)
        return std::move(blocks.front());
    QByteArray whole(size, Qt::Uninitialized);
    qsizetype at = 0;
    for (QByteArray& block : blocks) {
        std::memcpy(whole.data() + at, block.constData(), size_t(block.size()));
        at += block.size();
        block = QByteArray();
    }
    return whole;
}

}  // namespace

QByteArray frame(const QByteArray& body)
{
    QByteArray bytes(4, '\0');
    const quint32 size = quint32(body.size());
    bytes[0] = char(size >> 24);
    bytes[1] = char(size >> 16);
    bytes[2] = char(size >> 8);
    bytes[3] = char(size);
    return bytes + body;
}

QByteArray encode(const QJsonObject& message)
{
    return frame(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

bool JsonBounds::feed(QByteArrayView bytes)
{
    // Every element but the first of a container follows a comma, and every container is one: their sum
    // bounds the elements of the document. Nothing inside a string counts.
    for (const char c : bytes) {
        if (inString_) {
            if (escaped_)
                escaped_ = false;
            else if (c == '\\')
                escaped_ = true;
            else if (c == '"')
                inString_ = false;
            continue;
        }
        switch (c) {
        case '"': inString_ = true; break;
        case '[':
        case '{':
            if (++depth_ > maxDepth_ || ++elements_ > maxElements_)
                return false;
            break;
        case ']':
        case '}': --depth_; break;
        case ',':
            if (++elements_ > maxElements_)
                return false;
            break;
        default: break;
        }
    }
    return true;
}

bool withinJsonBounds(QByteArrayView body, qint64 maxElements, int maxDepth)
{
    return JsonBounds(maxElements, maxDepth).feed(body);
}

std::expected<QJsonObject, FrameError> decodeBody(const QByteArray& body)
{
    if (!QByteArrayView(body).isValidUtf8())
        return std::unexpected(FrameError::BadUtf8);
    // The parser's document takes tens of bytes an element: a frame of small elements is refused before
    // it is built, not counted after.
    if (!withinJsonBounds(body, kIpcMaxJsonElements, kIpcMaxJsonDepth))
        return std::unexpected(FrameError::BadJson);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::unexpected(FrameError::BadJson);
    return document.object();
}

std::expected<QJsonObject, FrameError> read(int fd, qint64 maxBytes, Deadline deadline)
{
    const auto header = readExactly(fd, 4, true, deadline);
    if (!header)
        return std::unexpected(header.error());
    const auto* h = reinterpret_cast<const unsigned char*>(header->constData());
    const quint32 size = (quint32(h[0]) << 24) | (quint32(h[1]) << 16) | (quint32(h[2]) << 8) | quint32(h[3]);
    if (qint64(size) > maxBytes)
        return std::unexpected(FrameError::TooLarge);
    if (size == 0)
        return decodeBody(QByteArray());
    // A frame past the bounds is refused as soon as they are passed, before it is whole.
    JsonBounds bounds(kIpcMaxJsonElements, kIpcMaxJsonDepth);
    const auto body = readExactly(fd, qsizetype(size), false, deadline, &bounds);
    if (!body)
        return std::unexpected(body.error());
    return decodeBody(*body);
}

bool write(int fd, const QJsonObject& message, qint64 maxBytes, Deadline deadline)
{
    const QByteArray bytes = encode(message);
    if (bytes.size() - 4 > maxBytes)
        return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        if (!waitReady(fd, POLLOUT, deadline))
            return false;
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done),
                                 MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace tarnwick::IpcFraming
