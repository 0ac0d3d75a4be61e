#pragma once
#include <QString>

namespace tarnwick {

// Failure of decoding, validating, storing or installing a rule set.
struct RuleSetError {
    enum class Kind {
        keyNotFound,    // a required key is absent
        valueNotFound,  // a required key holds null
        typeMismatch,   // wrong JSON type, or a number that is not a whole 64-bit integer
        dataCorrupted,  // not JSON, an unknown enumeration text, a bad filter expression
        readCorrupt,    // refused by validation or by the signature check
        fileSystem,     // reading or writing the rule files
    };

    Kind kind = Kind::dataCorrupted;
    QString codingPath;   // key path of the offending value, e.g. "categories[0].items[1].requires"
    QString description;  // the fixed message (validation) or the reader's own text

    // What the user and the log see: the description, followed by the key path when there is one.
    QString localizedDescription() const
    {
        return codingPath.isEmpty() ? description : description + QStringLiteral(" (") + codingPath + QLatin1Char(')');
    }

    bool operator==(const RuleSetError&) const = default;
};

}  // namespace tarnwick
