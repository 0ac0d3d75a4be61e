#pragma once
#include <QDateTime>
#include <QString>

namespace tarnwick {

// The history's one date formatter: medium date, short time, recent days as words ("Today", "Yesterday"),
// in the system's locale (not the interface language). Made once per process; GUI thread only.
class HistoryDateFormatter {
public:
    QString string(const QDateTime& when) const;
};

const HistoryDateFormatter& historyDateFormatter();

}  // namespace tarnwick
