/*
 * Turns a point in time into text through an ICU formatter cached per locale tag, with Qt's short
 * format as the fallback.
 */
#include "history/ui/HistoryDateFormatter.h"

#include <QHash>
#include <QLocale>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace tarnwick {

namespace {

icu::DateFormat* formatter(const QString& tag)
{
    // Qt's locale classes have no relative dates; ICU's medium-relative style is exactly this format.
    static QHash<QString, std::shared_ptr<icu::DateFormat>> made;
    if (const auto found = made.constFind(tag); found != made.cend())
        return found->get();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag.toStdString(), status);
    // A tag ICU cannot parse gets ICU's default locale; the formatter is still stored under the
    // tag that was asked for.
    if (U_FAILURE(status))
        locale = icu::Locale::getDefault();
    std::shared_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMediumRelative, icu::DateFormat::kShort, locale));
    // A null from ICU is cached too, so a failed locale is not tried again.
    made.insert(tag, format);
    return format.get();
}

}  // namespace

QString HistoryDateFormatter::string(const QDateTime& when, const QString& locale) const
{
    icu::DateFormat* f = formatter(locale);
    if (!f || !when.isValid())
        return QLocale(locale).toString(when, QLocale::ShortFormat);
    icu::UnicodeString out;
    f->format(static_cast<UDate>(when.toMSecsSinceEpoch()), out);
    // The constructor copies length() UTF-16 units, so the text outlives the local buffer.
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

const HistoryDateFormatter& historyDateFormatter()
{
    static const HistoryDateFormatter shared;
    return shared;
}

}  // namespace tarnwick
