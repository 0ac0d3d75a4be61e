#pragma once
#include <QDateTime>
#include <QString>

namespace tarnwick {

// The history's one date text: medium date, short time, recent days as words ("Today", "Yesterday"),
// in the system's locale (not the interface language). Made once per process; GUI thread only.
QString historyDateText(const QDateTime& when);

}  // namespace tarnwick
