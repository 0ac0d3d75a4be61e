/*
 * Derives comparisons, cleanable space and item changes from the scan and cleanup lists it is
 * given, keeping no state between calls. The lists may come in any order, since comparableSeries
 * sorts its own copy by finish time. The comparison, cleanup, overview and change queries start
 * from that series and read its last one or two samples, so what counts as comparable is decided
 * in one place.
 */
#include "history/HistoryQueries.h"

#include "core/SaturatingSum.h"

#include <QHash>

#include <algorithm>

namespace tarnwick::HistoryQueries {
namespace {

quint64 magnitude(qint64 v)
{
    // Negating in unsigned arithmetic keeps the smallest qint64 defined: it gives 2^63, which a
    // signed negation could not hold. For -5 it is 0 - (2^64 - 5), which wraps to 5.
    return v < 0 ? quint64(0) - quint64(v) : quint64(v);
}

// Code-point order: UTF-16 order differs from it for characters beyond the basic plane.
bool codePointLess(const QString& a, const QString& b)
{
    // U+1F600 is stored as D83D DE00, so plain UTF-16 order would put it before U+FF5E; by code
    // point it comes after.
    return a.toUcs4() < b.toUcs4();
}

}  // namespace

QList<ScanSample> comparableSeries(const QList<ScanSample>& scans)
{
    QList<ScanSample> sorted = scans;
    // A stable sort keeps list order among equal finish times, so the later list entry counts as
    // the newer scan.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ScanSample& a, const ScanSample& b) { return a.finishedAt < b.finishedAt; });

    QList<ScanSample> collected;
    const ScanSample* anchor = nullptr;
    // Walks from newest to oldest. Complete scans with signatures A, B, A, A in time order yield
    // only the last two: B ends the run, and the first A is never reached.
    for (auto it = sorted.crbegin(); it != sorted.crend(); ++it) {
        if (!it->isComplete())
            continue;
        if (!anchor)
            anchor = &*it;
        else if (!(it->signature == anchor->signature))
            break;
        collected.append(*it);
    }
    std::reverse(collected.begin(), collected.end());
    return collected;
}

bool latestScanIsIncomplete(const QList<ScanSample>& scans)
{
    if (scans.isEmpty())
        return false;
    const ScanSample* latest = &scans.front();
    for (const ScanSample& s : scans)
        if (s.finishedAt > latest->finishedAt)
            latest = &s;
    return !latest->isComplete();
}

HistoryComparisonState comparisonState(const QList<ScanSample>& scans)
{
    const QList<ScanSample> series = comparableSeries(scans);
    if (series.isEmpty())
        return {};
    if (series.size() >= 2)
        return HistoryComparisonState::comparison(series.back().observedBytes -
                                                  series.at(series.size() - 2).observedBytes);
    const ScanSample& anchor = series.front();
    // The series holds just one scan here. An older complete scan under another signature makes it
    // a new baseline; older incomplete scans do not count.
    const bool conditionsChanged = std::any_of(scans.cbegin(), scans.cend(), [&](const ScanSample& s) {
        return s.isComplete() && s.finishedAt < anchor.finishedAt && !(s.signature == anchor.signature);
    });
    return {conditionsChanged ? HistoryComparisonState::Kind::newBaseline : HistoryComparisonState::Kind::baseline, 0};
}

qint64 cleanableBytes(const QList<ScanSample>& scans, const QList<CleanupEvent>& events)
{
    const QList<ScanSample> series = comparableSeries(scans);
    if (series.isEmpty())
        return 0;
    const ScanSample& latest = series.last();
    // The user's Trash, whose whole content emptying it removes.
    qint64 inTrash = 0;
    for (const HistoryItemMeasurement& item : latest.items)
        if (item.itemID == QLatin1String("system.trash"))
            inTrash = saturatingSum(inTrash, std::max<qint64>(0, item.observedBytes));
    qint64 cleaned = 0;
    qint64 deletedOutright = 0;
    bool emptied = false;
    for (const CleanupEvent& event : events) {
        if (event.sourceScanID != latest.id)
            continue;
        // Emptying the Trash only sets a flag, and only if something succeeded. Its own byte count
        // is passed over because the Trash is deducted below from the scan's measurement.
        if (event.trigger == CleanupTrigger::emptyTrash) {
            emptied = emptied || event.succeededCount > 0;
            continue;
        }
        cleaned = saturatingSum(cleaned, std::max<qint64>(0, event.processedBytes));
        deletedOutright = saturatingSum(deletedOutright, std::max<qint64>(0, event.permanentlyDeletedBytes.value_or(0)));
    }
    // Bytes deleted outright are already in the cleaned sum, so they come off the Trash share.
    // With 1000 observed, 300 in Trash, 200 cleaned and 50 of those deleted outright, 200 + 250 =
    // 450 is cleaned and 550 remains.
    if (emptied)
        cleaned = saturatingSum(cleaned, std::max<qint64>(0, inTrash - deletedOutright));
    return std::max<qint64>(0, latest.observedBytes - cleaned);
}

HistoryOverview overview(const QList<ScanSample>& scans, const QList<CleanupEvent>& events)
{
    HistoryOverview result;
    const HistoryComparisonState state = comparisonState(scans);
    // The delta stays unset for a baseline, which keeps "nothing to compare" apart from a change
    // of 0.
    if (state.kind == HistoryComparisonState::Kind::comparison)
        result.deltaBytes = state.deltaBytes;
    const QList<ScanSample> series = comparableSeries(scans);
    if (!series.isEmpty())
        result.latestSample = series.back();
    for (const CleanupEvent& e : events)
        if (!result.latestCleanup || e.finishedAt > result.latestCleanup->finishedAt)
            result.latestCleanup = e;
    return result;
}

QList<HistoryTopChange> allChanges(const QList<ScanSample>& scans)
{
    const QList<ScanSample> series = comparableSeries(scans);
    if (series.size() < 2)
        return {};
    const ScanSample& newer = series.back();
    const ScanSample& older = series.at(series.size() - 2);

    // The maps point into the items of `series`, which stays alive and unmodified until the
    // function returns.
    QHash<QString, const HistoryItemMeasurement*> olderByID;
    QHash<QString, const HistoryItemMeasurement*> newerByID;
    QStringList ids;
    for (const HistoryItemMeasurement& m : older.items) {
        olderByID.insert(m.itemID, &m);
        ids.append(m.itemID);
    }
    for (const HistoryItemMeasurement& m : newer.items) {
        newerByID.insert(m.itemID, &m);
        if (!olderByID.contains(m.itemID))
            ids.append(m.itemID);
    }

    QList<HistoryTopChange> changes;
    for (const QString& id : ids) {
        const HistoryItemMeasurement* before = olderByID.value(id);
        const HistoryItemMeasurement* after = newerByID.value(id);
        // An item absent from one scan counts as 0 bytes there: 400 bytes seen only in the older
        // scan become a delta of -400.
        const qint64 previousBytes = before ? before->observedBytes : 0;
        const qint64 currentBytes = after ? after->observedBytes : 0;
        const qint64 delta = currentBytes - previousBytes;
        if (delta == 0)
            continue;
        changes.append({id, after ? after->displayName : before->displayName, delta, currentBytes, older.finishedAt,
                        newer.finishedAt});
    }
    // Growth and shrinkage rank together, so -900 comes before +500. The id decides ties because
    // std::sort promises no order for equals.
    std::sort(changes.begin(), changes.end(), [](const HistoryTopChange& a, const HistoryTopChange& b) {
        const quint64 ma = magnitude(a.deltaBytes);
        const quint64 mb = magnitude(b.deltaBytes);
        if (ma != mb)
            return ma > mb;
        return codePointLess(a.itemID, b.itemID);
    });
    return changes;
}

QList<HistoryTopChange> topChanges(const QList<ScanSample>& scans)
{
    QList<HistoryTopChange> changes = allChanges(scans);
    // The size check matters because resize would otherwise pad a shorter list with default
    // entries.
    if (changes.size() > 3)
        changes.resize(3);
    return changes;
}

}  // namespace tarnwick::HistoryQueries
