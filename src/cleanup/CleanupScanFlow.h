#pragma once

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "cleanup/CleanupContext.h"
#include "cleanup/CleanupQueries.h"
#include "rules/AppCacheDetector.h"
#include "scan/ScanEngine.h"

namespace tarnwick {

class CleanupStateHolder;
class InstalledAppsSnapshot;

// A scan from the home phase to the results: the app-cache detection, the scan handler on a worker, the
// progress, and the completion (skipped actions, de-duplicated results, the preselection, telemetry, the
// log and the history sample). Each start, cancel and abandon begins a new generation; work of an older
// one publishes nothing.
class CleanupScanFlow final : public QObject {
    Q_OBJECT
public:
    CleanupScanFlow(CleanupContext& context, CleanupStateHolder& state, CleanupScanHandler handler,
                    CleanupHomeAuthorizer homeAuthorizer);
    ~CleanupScanFlow() override;

    // Starts a scan in the home phase; does nothing in any other.
    void start();
    // Abandons the running scan and returns to the home phase.
    void cancel();
    // Abandons the running scan and forgets the last one's history sample, leaving the phase alone.
    void abandon();
    // Reads the installed apps on a worker into the state, unless a scan has read them by then.
    void readInstalledApps();

    quint64 generation() const { return generation_; }
    bool hasTask() const { return task_ != nullptr; }

    // The telemetry sampling bucket of this install (from "rules.stableID").
    int telemetrySamplingBucket() const;
    // Sends the "scan.rule" verdicts of a finished scan: recommended actions that found nothing and
    // unrecommended ones that found something, a stable slice of at most ten of each.
    void reportRuleVerdicts(const ScanEngine::Plan& plan, const QList<ScanEngine::ActionResult>& results);

private:
    struct Task;
    CleanupQueries queries() const;
    QFuture<std::shared_ptr<const InstalledAppsSnapshot>> readOnWorker();
    void detect(std::shared_ptr<Task> task, std::shared_ptr<const InstalledAppsSnapshot> apps);
    void run(std::shared_ptr<Task> task, AppCacheDetector::Detection detection);
    void progress(quint64 generation, const QString& actionID);
    void complete(const std::shared_ptr<Task>& task, const ScanEngine::WatchdogResult& outcome);
    void recordScanSample(const ScanEngine::Plan& plan, const QList<ScanEngine::ActionResult>& results,
                          const QStringList& hungActionIDs, const QList<ScanEngine::ActionResult>& itemResults);

    CleanupContext& context_;
    CleanupStateHolder& state_;
    CleanupScanHandler handler_;
    CleanupHomeAuthorizer homeAuthorizer_;
    std::shared_ptr<Task> task_;
    quint64 generation_ = 0;
    QList<QFuture<std::shared_ptr<const InstalledAppsSnapshot>>> readings_;
};

// The first `limit` entries of the list rotated left by `offset` (modulo its length); shorter lists unchanged.
template <class T>
QList<T> rotatedPrefix(const QList<T>& list, qint64 offset, qint64 limit)
{
    if (list.size() <= limit)
        return list;
    const qsizetype k = qsizetype(quint64(offset) % quint64(list.size()));
    QList<T> rotated = list.mid(k) + list.mid(0, k);
    return rotated.mid(0, qsizetype(limit));
}

// The sampling bucket (0-999) of a stable id: djb2 over its UTF-8 bytes modulo 1000; 381 without one.
int telemetrySamplingBucket(const std::optional<QString>& stableID);

}  // namespace tarnwick
