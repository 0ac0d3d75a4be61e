#pragma once
#include <QDateTime>
#include <QString>

namespace tarnwick {

// The history's one date formatter: medium date, short time, recent days as words ("Today", "Yesterday"), in
// the locale it is given: the interface's (LanguageStore::localeName()), so that a date speaks the language of
// the texts beside it. One formatter per locale, made when first asked; GUI thread only.
class HistoryDateFormatter {
public:
    QString string(const QDateTime& when, const QString& locale) const;
};

const HistoryDateFormatter& historyDateFormatter();

}  // namespace tarnwick
