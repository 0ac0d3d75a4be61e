#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "history/DiskSnapshot.h"
#include "history/ScanSample.h"
#include "rules/CleanupRuleSet.h"
#include "rules/DistributionChannel.h"
#include "scan/ScanEngine.h"

namespace tarnwick {

// The history's record of one finished scan: the bytes of each item of the plan (from the de-duplicated
// results), its problems (from the raw results and the abandoned actions) and the comparison signature of
// the plan as the rule set defines it, item titles in `language`. None for an empty plan.
std::optional<ScanSample> makeScanSample(const ScanEngine::Plan& plan, const QList<ScanEngine::ActionResult>& results,
                                         const QStringList& hungActionIDs,
                                         const QList<ScanEngine::ActionResult>& itemResults,
                                         const CleanupRuleSet& rules, DistributionChannel channel, bool fdaGranted,
                                         bool helperReady, const std::optional<QString>& home,
                                         const QDateTime& finishedAt, const std::optional<HistoryDiskReading>& disk,
                                         const QString& language);

}  // namespace tarnwick
