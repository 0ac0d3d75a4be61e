#pragma once
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace tarnwick {

// A field of the ledger file that may be left out. Absent or null: no value (true). A string: its value.
// Anything else: the object cannot be decoded (false).
inline bool optionalText(const QJsonObject& object, const char* key, std::optional<QString>* out)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    *out = value.toString();
    return true;
}

}  // namespace tarnwick
