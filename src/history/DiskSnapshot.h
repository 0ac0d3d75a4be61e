#pragma once
#include <QDateTime>
#include <QUuid>

namespace tarnwick {

// Capacity figures of the home volume, copied from the disk-space snapshot of the same names.
struct HistoryDiskReading {
    qint64 availableBytes = 0;
    qint64 importantUsageBytes = 0;
    qint64 totalBytes = 0;

    bool operator==(const HistoryDiskReading&) const = default;
};

// One daily reading of the home volume.
struct DiskSnapshot {
    QUuid id;
    QDateTime capturedAt;
    HistoryDiskReading reading;

    bool operator==(const DiskSnapshot&) const = default;
};

}  // namespace tarnwick
