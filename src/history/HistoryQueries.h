#pragma once
#include "history/CleanupEvent.h"
#include "history/ScanSample.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tarnwick {

// Where the newest complete scan stands against the one before it under the same conditions.
struct HistoryComparisonState {
    enum class Kind {
        empty,        // no complete scan at all
        baseline,     // the first baseline
        newBaseline,  // conditions changed since an earlier complete scan
        comparison,   // at least two comparable scans; `deltaBytes` holds newest minus previous
    };
    Kind kind = Kind::empty;
    qint64 deltaBytes = 0;  // meaningful for `comparison` only

    static HistoryComparisonState comparison(qint64 delta) { return {Kind::comparison, delta}; }
    bool operator==(const HistoryComparisonState&) const = default;
};

// One item whose observed size changed between the two newest comparable scans.
struct HistoryTopChange {
    QString itemID;
    QString displayName;
    qint64 deltaBytes = 0;
    qint64 currentBytes = 0;
    QDateTime previousDate;
    QDateTime currentDate;

    bool operator==(const HistoryTopChange&) const = default;
};

// What the history window opens with: the latest scan, its change against the one before, the latest clean.
struct HistoryOverview {
    std::optional<ScanSample> latestSample;
    std::optional<qint64> deltaBytes;
    std::optional<CleanupEvent> latestCleanup;

    bool operator==(const HistoryOverview&) const = default;
};

// Read-only derivations over the store's lists; each call recomputes from what it is given.
namespace HistoryQueries {

// The newest uninterrupted run of complete scans sharing the newest complete scan's signature, oldest first;
// incomplete scans inside the run are left out.
QList<ScanSample> comparableSeries(const QList<ScanSample>& scans);
// Whether the scan that finished last was cut short.
bool latestScanIsIncomplete(const QList<ScanSample>& scans);
// The change between the last two comparable scans; with one, a baseline, new when an earlier complete
// scan ran under other conditions.
HistoryComparisonState comparisonState(const QList<ScanSample>& scans);
// The comparison's change, the newest comparable scan and the newest cleanup.
HistoryOverview overview(const QList<ScanSample>& scans, const QList<CleanupEvent>& events);
// What the newest comparable scan found that no cleanup has taken since: its observed bytes less what the
// cleanups of that scan cleaned, and, once the Trash was emptied after it, less what the scan saw in the Trash
// and those cleanups had not deleted already. Never below 0; 0 without a comparable scan.
qint64 cleanableBytes(const QList<ScanSample>& scans, const QList<CleanupEvent>& events);
// Each item's change between the last two comparable scans, largest first; equal magnitudes by item id.
QList<HistoryTopChange> allChanges(const QList<ScanSample>& scans);
// The three largest of allChanges.
QList<HistoryTopChange> topChanges(const QList<ScanSample>& scans);

}  // namespace HistoryQueries
}  // namespace tarnwick
