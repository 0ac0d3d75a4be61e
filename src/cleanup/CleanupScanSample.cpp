#include "cleanup/CleanupScanSample.h"

#include <QHash>
#include <QSet>

#include "history/ComparisonSignature.h"

namespace tarnwick {

std::optional<ScanSample> makeScanSample(const ScanEngine::Plan& plan, const QList<ScanEngine::ActionResult>& results,
                                         const QStringList& hungActionIDs,
                                         const QList<ScanEngine::ActionResult>& itemResults,
                                         const CleanupRuleSet& rules, DistributionChannel channel, bool fdaGranted,
                                         bool helperReady, const std::optional<QString>& home,
                                         const QDateTime& finishedAt, const std::optional<HistoryDiskReading>& disk,
                                         const QString& language)
{
    if (plan.isEmpty())
        return std::nullopt;

    QHash<QString, const ScanEngine::ActionResult*> raw;
    for (const auto& result : results)
        raw.insert(result.id, &result);
    const QSet<QString> hung(hungActionIDs.begin(), hungActionIDs.end());

    QList<HistoryItemMeasurement> items;
    QHash<QString, qsizetype> indexOf;
    for (const auto& [item, action] : plan) {
        auto found = indexOf.constFind(item.id);
        if (found == indexOf.constEnd()) {
            found = indexOf.insert(item.id, items.size());
            items.append({item.id, rules.localizedText(item.titleKey, language), 0, {}});
        }
        std::optional<ScanIssueReason> issue;
        if (hung.contains(action.id))
            issue = ScanIssueReason::timedOut;
        else if (const auto* result = raw.value(action.id))
            issue = result->isIncomplete ? std::optional(ScanIssueReason::readOrAccessFailed) : std::nullopt;
        else
            issue = ScanIssueReason::missingResult;
        auto& issues = items[*found].issues;
        if (issue && !issues.contains(*issue))
            issues.append(*issue);
    }

    for (const auto& result : itemResults) {
        const auto found = indexOf.constFind(result.itemId);
        if (found == indexOf.constEnd())
            continue;
        for (const auto& match : result.matches)
            items[*found].observedBytes += match.reclaimableBytes;
    }

    ScanSample sample;
    sample.id = QUuid::createUuid();
    sample.finishedAt = finishedAt;
    for (const auto& item : items)
        sample.observedBytes += item.observedBytes;
    sample.items = std::move(items);
    sample.signature = ComparisonSignature::make(plan, rules, channel, fdaGranted, helperReady, home);
    sample.rulesVersion = rules.rulesVersion;
    sample.disk = disk;
    return sample;
}

}  // namespace tarnwick
