#include "core/PluralRules.h"

#include <QStringList>

namespace tarnwick {

namespace {

bool between(qint64 value, qint64 low, qint64 high)
{
    return value >= low && value <= high;
}

}  // namespace

QString pluralCategory(const QString& language, qint64 count)
{
    static const QString zero = QStringLiteral("zero"), one = QStringLiteral("one"), two = QStringLiteral("two"),
                         few = QStringLiteral("few"), many = QStringLiteral("many"), other = QStringLiteral("other");
    const QString tag = language.toLower();
    const QString base = tag.section(u'-', 0, 0);
    const qint64 n = count < 0 ? -count : count;
    const qint64 last = n % 10;
    const qint64 lastTwo = n % 100;
    // Whole counts only: the rules' cases for fractions never arise.
    if (base == u"en" || base == u"de" || base == u"nl" || base == u"it" || base == u"es" || base == u"tr" ||
        (base == u"pt" && tag == u"pt-pt"))
        return n == 1 ? one : other;
    if (base == u"fr" || base == u"pt" || base == u"hi")
        return n <= 1 ? one : other;
    if (base == u"ru" || base == u"uk" || base == u"pl") {
        // Polish says one only of 1; Russian and Ukrainian of 21, 31, ... too.
        if (base == u"pl" ? n == 1 : last == 1 && lastTwo != 11)
            return one;
        if (between(last, 2, 4) && !between(lastTwo, 12, 14))
            return few;
        return many;
    }
    if (base == u"ar") {
        if (n == 0)
            return zero;
        if (n == 1)
            return one;
        if (n == 2)
            return two;
        if (between(lastTwo, 3, 10))
            return few;
        if (between(lastTwo, 11, 99))
            return many;
        return other;
    }
    // Chinese, Japanese, Korean, Vietnamese, Thai, Indonesian: one form for every count.
    return other;
}

}  // namespace tarnwick
