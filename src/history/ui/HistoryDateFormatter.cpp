#include "history/ui/HistoryDateFormatter.h"

#include <QLocale>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

namespace tarnwick {

namespace {

icu::DateFormat* formatter()
{
    // Qt's locale classes have no relative dates; ICU's medium-relative style is exactly this format.
    static const std::unique_ptr<icu::DateFormat> shared([] {
        const QByteArray tag = QLocale::system().bcp47Name().toLatin1();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::forLanguageTag(tag.constData(), status);
        if (U_FAILURE(status))
            locale = icu::Locale::getDefault();
        return icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMediumRelative, icu::DateFormat::kShort,
                                                       locale);
    }());
    return shared.get();
}

}  // namespace

QString HistoryDateFormatter::string(const QDateTime& when) const
{
    icu::DateFormat* f = formatter();
    if (!f || !when.isValid())
        return QLocale::system().toString(when, QLocale::ShortFormat);
    icu::UnicodeString out;
    f->format(static_cast<UDate>(when.toMSecsSinceEpoch()), out);
    return QString(reinterpret_cast<const QChar*>(out.getBuffer()), out.length());
}

const HistoryDateFormatter& historyDateFormatter()
{
    static const HistoryDateFormatter shared;
    return shared;
}

}  // namespace tarnwick
