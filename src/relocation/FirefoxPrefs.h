#pragma once
#include <QHash>
#include <QString>

#include <optional>
#include <variant>

namespace tarnwick::FirefoxPrefs {

using Value = std::variant<bool, int, QString>;

// The preferences a prefs.js sets, as Firefox reads the file: user_pref and pref statements with text (quoted
// either way, escapes resolved), Boolean and integer values; comments ("//", "#", "/* */") and any spacing
// between the parts. A later statement of one name replaces an earlier one, and a user value wins over a
// default one. A statement that does not parse is skipped up to its ";", the rest still count.
QHash<QString, Value> parse(const QString& text);

// The named preference when it holds a value of that kind; none otherwise.
std::optional<bool> boolValue(const QHash<QString, Value>& prefs, const QString& name);
std::optional<int> intValue(const QHash<QString, Value>& prefs, const QString& name);
std::optional<QString> textValue(const QHash<QString, Value>& prefs, const QString& name);

}  // namespace tarnwick::FirefoxPrefs
