#include "ipc/IpcFraming.h"

#include "ipc/IpcInterface.h"

#include <QJsonDocument>
#include <QStringDecoder>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnwick::IpcFraming {
namespace {

// Reads exactly `size` bytes; Closed when the stream ends before the first byte of a frame.
std::expected<void, FrameError> readExactly(int fd, char* data, size_t size, bool atFrameStart)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n == 0)
            return std::unexpected(done == 0 && atFrameStart ? FrameError::Closed : FrameError::Io);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(FrameError::Io);
        }
        done += size_t(n);
    }
    return {};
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

std::expected<QJsonObject, FrameError> decodeBody(const QByteArray& body)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(body);
    if (utf8.hasError())
        return std::unexpected(FrameError::BadUtf8);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::unexpected(FrameError::BadJson);
    return document.object();
}

std::expected<QJsonObject, FrameError> read(int fd)
{
    unsigned char header[4];
    if (auto r = readExactly(fd, reinterpret_cast<char*>(header), 4, true); !r)
        return std::unexpected(r.error());
    const quint32 size = (quint32(header[0]) << 24) | (quint32(header[1]) << 16) | (quint32(header[2]) << 8) |
                         quint32(header[3]);
    if (qint64(size) > kIpcMaxFrameBytes)
        return std::unexpected(FrameError::TooLarge);
    QByteArray body(qsizetype(size), Qt::Uninitialized);
    if (auto r = readExactly(fd, body.data(), size, false); !r)
        return std::unexpected(r.error());
    return decodeBody(body);
}

bool write(int fd, const QJsonObject& message)
{
    const QByteArray bytes = encode(message);
    if (bytes.size() - 4 > kIpcMaxFrameBytes)
        return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace tarnwick::IpcFraming
