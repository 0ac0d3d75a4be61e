#pragma once
#include "ipc/IpcInterface.h"

#include <QByteArray>
#include <QJsonObject>

#include <chrono>
#include <expected>
#include <optional>

namespace tarnwick::IpcFraming {

// A frame: 4-byte big-endian length, then that many bytes of compact UTF-8 JSON holding one object.
enum class FrameError { Closed, TooLarge, Io, BadUtf8, BadJson, TimedOut };

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The object as one frame.
QByteArray encode(const QJsonObject& message);
// The length prefix and the body as given, unchecked.
QByteArray frame(const QByteArray& body);

// Blocking read of one frame from a stream socket. The length is checked against `maxBytes` before the
// body is read, and the buffer grows with the bytes that arrive, never to the announced length at once.
// With a deadline the whole frame must have arrived by then.
std::expected<QJsonObject, FrameError> read(int fd, qint64 maxBytes = kIpcMaxFrameBytes, Deadline deadline = {});

// Writes the whole frame (no SIGPIPE); false when the peer is gone, the frame is over `maxBytes`, or the
// deadline passes before the peer took it all.
bool write(int fd, const QJsonObject& message, qint64 maxBytes = kIpcMaxFrameBytes, Deadline deadline = {});

// Parses a frame body; exposed for tests of the checks.
std::expected<QJsonObject, FrameError> decodeBody(const QByteArray& body);

// What a message may hold before it is parsed: elements (array elements, map entries, counting the
// containers too) and nesting. Every message of the protocol stays far inside both.
inline constexpr qint64 kIpcMaxJsonElements = 2 * kIpcMaxItems + 1024;
inline constexpr int kIpcMaxJsonDepth = 32;

// Tells, as the bytes of a JSON text come in, whether it may hold more than `maxElements` elements or nest
// deeper than `maxDepth`: one pass, nothing allocated, so a frame can be refused before it is whole.
// Malformed text is the parser's to refuse.
class JsonBounds {
public:
    JsonBounds(qint64 maxElements, int maxDepth) : maxElements_(maxElements), maxDepth_(maxDepth) {}
    // False once the text seen so far passes a bound.
    bool feed(QByteArrayView bytes);

private:
    qint64 maxElements_;
    int maxDepth_;
    qint64 elements_ = 0;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

bool withinJsonBounds(QByteArrayView body, qint64 maxElements, int maxDepth);

}  // namespace tarnwick::IpcFraming
