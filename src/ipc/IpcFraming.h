#pragma once
#include <QByteArray>
#include <QJsonObject>

#include <expected>

namespace tarnwick::IpcFraming {

// A frame: 4-byte big-endian length, then that many bytes of compact UTF-8 JSON holding one object.
enum class FrameError { Closed, TooLarge, Io, BadUtf8, BadJson };

QByteArray encode(const QJsonObject& message);
// The length prefix and the body as given, unchecked.
QByteArray frame(const QByteArray& body);

// Blocking read of one frame from a stream socket; the length is checked before the body is read.
std::expected<QJsonObject, FrameError> read(int fd);

// Writes the whole frame (no SIGPIPE); false when the peer is gone or the frame is over the cap.
bool write(int fd, const QJsonObject& message);

// Parses a frame body; exposed for tests of the checks.
std::expected<QJsonObject, FrameError> decodeBody(const QByteArray& body);

}  // namespace tarnwick::IpcFraming
