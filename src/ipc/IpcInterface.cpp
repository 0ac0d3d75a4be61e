#include "ipc/IpcInterface.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

namespace tarnwick {
namespace {

bool isCleanString(const QJsonValue& value)
{
    return value.isString() && value.toString().isValidUtf16();
}

bool isStringArray(const QJsonValue& value, qint64& items)
{
    if (!value.isArray())
        return false;
    const QJsonArray array = value.toArray();
    for (const QJsonValue& element : array) {
        if (!isCleanString(element) || ++items > kIpcMaxItems)
            return false;
    }
    return true;
}

bool isStringMap(const QJsonValue& value, qint64& items)
{
    if (!value.isObject())
        return false;
    // One item per entry: a reply that answers every item of a full request must still fit.
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.key().isValidUtf16() || !isCleanString(it.value()) || ++items > kIpcMaxItems)
            return false;
    }
    return true;
}

bool isInteger(const QJsonValue& value)
{
    if (!value.isDouble())
        return false;
    // QJsonValue keeps integers exactly; a fraction or an out-of-range number is not one.
    const QVariant v = value.toVariant();
    if (v.typeId() == QMetaType::LongLong || v.typeId() == QMetaType::Int)
        return true;
    const double d = value.toDouble();
    return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0;
}

}  // namespace

const IpcMethod* IpcInterface::find(const QString& selector) const
{
    for (const IpcMethod& m : methods_) {
        if (m.selector == selector)
            return &m;
    }
    return nullptr;
}

bool ipcValueMatches(const QJsonValue& value, IpcType type, qint64& items)
{
    bool ok = false;
    switch (type) {
    case IpcType::Integer: ok = isInteger(value); break;
    case IpcType::String: ok = isCleanString(value); break;
    case IpcType::StringArray: ok = isStringArray(value, items); break;
    case IpcType::StringMap: ok = isStringMap(value, items); break;
    case IpcType::BatchReply: {
        if (!value.isObject())
            return false;
        const QJsonObject object = value.toObject();
        ok = object.size() == 2 && isStringArray(object.value(QLatin1String("deleted")), items) &&
             isStringMap(object.value(QLatin1String("failures")), items);
        break;
    }
    case IpcType::SnapshotListing: {
        if (!value.isObject())
            return false;
        const QJsonObject object = value.toObject();
        ok = object.size() == 4 && isStringArray(object.value(QLatin1String("configs")), items) &&
             isStringMap(object.value(QLatin1String("snapshots")), items) &&
             isStringMap(object.value(QLatin1String("descriptions")), items) &&
             isStringMap(object.value(QLatin1String("failures")), items);
        break;
    }
    }
    return ok && items <= kIpcMaxItems;
}

namespace {

// What the JSON writer spends on one UTF-16 unit: control characters take a six-byte escape (or a two-byte one),
// the rest is UTF-8; a surrogate pair is four bytes in all.
int jsonUnitBytes(char16_t c)
{
    switch (c) {
    case u'"':
    case u'\\':
    case u'\b':
    case u'\f':
    case u'\n':
    case u'\r':
    case u'\t': return 2;
    default: break;
    }
    if (c < 0x20)
        return 6;
    if (c < 0x80)
        return 1;
    if (c < 0x800 || QChar::isSurrogate(c))
        return 2;
    return 3;
}

}  // namespace

qint64 ipcJsonStringBytes(QStringView text)
{
    qint64 bytes = 2;
    for (QChar c : text)
        bytes += jsonUnitBytes(c.unicode());
    return bytes;
}

QString ipcBoundedReplyText(const QString& text)
{
    qint64 bytes = 2;
    qsizetype i = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const int cost = pair ? 4 : jsonUnitBytes(c);
        if (bytes + cost > kIpcMaxReplyTextBytes)
            break;
        bytes += cost;
        if (pair)
            ++i;
    }
    return i >= text.size() ? text : text.left(i);
}

}  // namespace tarnwick
