#pragma once
#include "history/ComparisonSignature.h"
#include "history/DiskSnapshot.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace tarnwick {

// Why an item's figure may fall short of the truth.
enum class ScanIssueReason { timedOut, readOrAccessFailed, missingResult };

QString rawText(ScanIssueReason reason);
std::optional<ScanIssueReason> scanIssueReasonFromRaw(const QString& text);

// The figure of one rule item in one scan.
struct HistoryItemMeasurement {
    QString itemID;
    QString displayName;
    qint64 observedBytes = 0;
    QList<ScanIssueReason> issues;

    bool operator==(const HistoryItemMeasurement&) const = default;
};

// One finished scan of the main cleanup cycle.
struct ScanSample {
    QUuid id;
    QDateTime finishedAt;
    qint64 observedBytes = 0;
    QList<HistoryItemMeasurement> items;
    ComparisonSignature signature;
    QString rulesVersion;
    std::optional<HistoryDiskReading> disk;

    // Only samples whose items carry no issue are compared with each other.
    bool isComplete() const;

    bool operator==(const ScanSample&) const = default;
};

}  // namespace tarnwick
