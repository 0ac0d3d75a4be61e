#pragma once
#include <QByteArrayView>
#include <QHash>
#include <QString>

#include <optional>
#include <variant>

namespace tarnwick::FirefoxPrefs {

// A statement whose own bytes are not UTF-8: what Firefox makes of its value cannot be told.
struct Unreadable {
    bool operator==(const Unreadable&) const = default;
};

using Value = std::variant<bool, int, QString, Unreadable>;

// The preferences a prefs.js sets, as Firefox reads the file: user_pref and pref statements with text (quoted
// either way, escapes resolved), Boolean and integer values; comments ("//", "#", "/* */") and any spacing
// between the parts. A later statement of one name replaces an earlier one, and a user value (user_pref)
// wins over a default one (pref). A statement that does not parse is skipped up to the ";" that ends it
// outside strings and comments; the rest still count.
QHash<QString, Value> parse(const QString& text);
// The same for the file's bytes: a byte that is not UTF-8 makes only the statement it stands in Unreadable
// (in a comment or between statements it changes nothing).
QHash<QString, Value> parse(QByteArrayView bytes);

// The named preference when it holds a value of that kind; none otherwise.
std::optional<bool> boolValue(const QHash<QString, Value>& prefs, const QString& name);
std::optional<int> intValue(const QHash<QString, Value>& prefs, const QString& name);
std::optional<QString> textValue(const QHash<QString, Value>& prefs, const QString& name);
bool isUnreadable(const QHash<QString, Value>& prefs, const QString& name);

}  // namespace tarnwick::FirefoxPrefs
