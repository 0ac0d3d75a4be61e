#pragma once
#include "history/CleanupEvent.h"
#include "history/DiskSnapshot.h"
#include "history/ScanSample.h"

#include <QDateTime>
#include <QUuid>

#include <initializer_list>
#include <utility>

namespace tarnwick::test {

// A fixed instant so that files and dates are reproducible.
inline QDateTime historyEpoch()
{
    return QDateTime::fromMSecsSinceEpoch(1700000000000, Qt::UTC);
}

// A UUID that names `n`, so records made in different processes can be compared.
inline QUuid numberedUuid(quint32 n, quint16 kind = 0)
{
    return QUuid(n, kind, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 0);
}

inline ComparisonSignature signatureNamed(const QString& name)
{
    return {name + QStringLiteral("-scope"), name + QStringLiteral("-sem"), name + QStringLiteral("-env")};
}

// A valid sample: items (id, bytes) that add up to the total.
inline ScanSample makeSample(const QDateTime& finishedAt, std::initializer_list<std::pair<QString, qint64>> items,
                             const QString& signature = QStringLiteral("X"), bool complete = true)
{
    ScanSample s;
    s.id = QUuid::createUuid();
    s.finishedAt = finishedAt;
    for (const auto& [id, bytes] : items) {
        s.items.append({id, QStringLiteral("Name ") + id, bytes, {}});
        s.observedBytes = qint64(quint64(s.observedBytes) + quint64(bytes));  // wraps for overflow cases
    }
    if (!complete && !s.items.isEmpty())
        s.items.front().issues.append(ScanIssueReason::timedOut);
    s.signature = signatureNamed(signature);
    s.rulesVersion = QStringLiteral("1.0.0");
    return s;
}

inline CleanupEvent makeEvent(const QDateTime& finishedAt, QUuid id = QUuid::createUuid())
{
    CleanupEvent e;
    e.id = id;
    e.finishedAt = finishedAt;
    e.trigger = CleanupTrigger::bulk;
    e.processedBytes = 100;
    e.succeededCount = 2;
    e.failedCount = 0;
    return e;
}

inline DiskSnapshot makeSnapshot(const QDateTime& capturedAt, QUuid id = QUuid::createUuid())
{
    return {id, capturedAt, {1000, 1500, 9000}};
}

}  // namespace tarnwick::test
