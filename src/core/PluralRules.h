#pragma once
#include <QString>

namespace tarnwick {

// The plural form a language uses for a whole count, in the Unicode (CLDR) names: "zero", "one", "two", "few",
// "many" or "other". A language the rules do not know, and one without plural forms, always takes "other".
QString pluralCategory(const QString& language, qint64 count);

}  // namespace tarnwick
