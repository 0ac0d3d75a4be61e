#pragma once
#include <QJsonValue>
#include <QString>

#include <vector>

namespace tarnwick {

// The value shapes that may cross the helper socket. Anything else closes the connection.
enum class IpcType {
    Integer,      // a signed 64-bit integer
    String,
    StringArray,
    StringMap,    // object of string to string
    BatchReply,   // {"deleted": [string], "failures": {string: string}}
};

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
    const IpcMethod* find(const QString& selector) const;
    const std::vector<IpcMethod>& methods() const { return methods_; }

private:
    std::vector<IpcMethod> methods_;
};

// Frames larger than this, or messages with more strings (a map entry counts once) than kIpcMaxItems,
// are refused.
inline constexpr qint64 kIpcMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr qint64 kIpcMaxItems = 100000;

// True when `value` has the shape of `type`; counts the strings it holds into `items` and refuses strings
// that are not valid UTF-16 (lone surrogates from JSON escapes), so nothing malformed reaches a handler.
bool ipcValueMatches(const QJsonValue& value, IpcType type, qint64& items);

}  // namespace tarnwick
