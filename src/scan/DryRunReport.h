#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdio>
#include <functional>
#include <optional>
#include <semaphore>

#include "apps/AppBundles.h"
#include "platform/system/PlatformInfo.h"
#include "rules/CleanupRuleSet.h"
#include "scan/ScanEngine.h"

namespace tarnwick {

// One scanned action of the dry-run report.
struct ReconcileEntry {
    QString actionId;
    QString itemId;
    QString categoryId;  // first non-empty part of itemId split at "."
    qint64 matchedCount = 0;
    qint64 totalBytes = 0;         // sum of reclaimable bytes
    qint64 totalLogicalBytes = 0;  // sum of logical bytes
    double totalMB = 0;            // totalBytes / 1,000,000
    QString measurementNote;

    // One action's matches summed, its category taken from the item id's first part.
    static ReconcileEntry fromResult(const ScanEngine::ActionResult& result);
    QJsonObject toJson() const;
    static std::optional<ReconcileEntry> fromJson(const QJsonObject& object);

    // Why the byte totals may run high: files sharing disk blocks are counted once per entry.
    static const QString& note();

    bool operator==(const ReconcileEntry&) const = default;
};

namespace DryRunReport {

// Applicable items in category order and their actions whose own OS range fits. No edition filter,
// no detected app caches, no permission check.
ScanEngine::Plan plan(const CleanupRuleSet& rules, const QString& osVersion, const QString& region,
                      const InstalledApps& apps = InstalledApps::system());
// The same plan, each pair handed to `planned` as soon as it is found.
void plan(const CleanupRuleSet& rules, const QString& osVersion, const QString& region, const InstalledApps& apps,
          const std::function<void(ScanEngine::PlanEntry)>& planned);

// Pretty-printed JSON array with sorted keys.
QByteArray encode(const QList<ReconcileEntry>& entries);

// What the report reads and where it writes; tests give their own.
struct Environment {
    const PlatformInfo* platform = &PlatformInfo::system();
    const InstalledApps* apps = &InstalledApps::system();
    FILE* out = stdout;
    FILE* err = stderr;
};

// Scans every planned action at once under the current home and writes the report plainly to
// `outputPath`. Returns 0 after the success line, 1 after the error line.
int write(const CleanupRuleSet& rules, const QString& outputPath, const Environment& environment = {});

}  // namespace DryRunReport

// Runs the report; signals `done` once it is written, or ends the process with status 1 after the
// error line when it cannot be written.
void runDryRunReport(const CleanupRuleSet& rules, const QString& outputPath, std::binary_semaphore& done);

}  // namespace tarnwick
