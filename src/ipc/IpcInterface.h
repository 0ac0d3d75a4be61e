#pragma once
#include <QJsonValue>
#include <QString>

#include <vector>

namespace tarnwick {

// The value shapes that may cross the helper socket. Anything else closes the connection.
enum class IpcType {
    Integer,  // a signed 64-bit integer
    String,
    StringArray,
    StringMap,   // object of string to string
    BatchReply,  // {"deleted": [string], "failures": {string: string}}
    // {"configs": [string], "snapshots": {name: date}, "descriptions": {name: string}, "failures": {string: string}}
    SnapshotListing,
};

// One request: its selector, the types of its arguments and of its reply.
struct IpcMethod {
    QString selector;
    std::vector<IpcType> arguments;
    IpcType reply = IpcType::Integer;
};

// The methods one side exports or expects from the other; requests outside it are refused.
class IpcInterface {
public:
    IpcInterface() = default;
    explicit IpcInterface(std::vector<IpcMethod> methods) : methods_(std::move(methods)) {}
    // The method of that selector; null when there is none.
    const IpcMethod* find(const QString& selector) const;
    const std::vector<IpcMethod>& methods() const { return methods_; }

private:
    std::vector<IpcMethod> methods_;
};

// Request frames larger than this, or messages with more items than kIpcMaxItems, are refused. Items are
// the elements of arrays and the entries of maps; a lone string argument (a folder path) is not one.
inline constexpr qint64 kIpcMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr qint64 kIpcMaxItems = 100000;

// A reply may be larger than the request it answers: each item comes back with a text. Texts are cut to
// kIpcMaxReplyTextBytes (as JSON), keys are at most the request's own strings, so the largest reply of a
// full request stays below the reply cap.
inline constexpr qint64 kIpcMaxReplyTextBytes = 200;
inline constexpr qint64 kIpcMaxReplyBytes = 40 * 1024 * 1024;
static_assert(kIpcMaxFrameBytes + kIpcMaxItems * (kIpcMaxReplyTextBytes + 8) + 65536 <= kIpcMaxReplyBytes);

// True when `value` has the shape of `type`; counts the items it holds into `items` and refuses strings
// that are not valid UTF-16 (lone surrogates from JSON escapes), so nothing malformed reaches a handler.
bool ipcValueMatches(const QJsonValue& value, IpcType type, qint64& items);

// The bytes `text` takes as a compact JSON string, quotes included.
qint64 ipcJsonStringBytes(QStringView text);

// `text`, cut at a character boundary so that it takes at most kIpcMaxReplyTextBytes as JSON.
QString ipcBoundedReplyText(const QString& text);

}  // namespace tarnwick
