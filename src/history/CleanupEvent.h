#pragma once
#include "history/DiskSnapshot.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

namespace tarnwick {

// What started a cleanup; the raw text also forms the label key "history.cleanup.<raw>".
enum class CleanupTrigger { single, bulk, emptyTrash };

QString rawText(CleanupTrigger trigger);
std::optional<CleanupTrigger> cleanupTriggerFromRaw(const QString& text);

// One finished cleanup or emptying of the Trash.
struct CleanupEvent {
    QUuid id;
    QDateTime finishedAt;
    std::optional<QUuid> sourceScanID;
    CleanupTrigger trigger = CleanupTrigger::bulk;
    qint64 processedBytes = 0;
    qint64 succeededCount = 0;
    qint64 failedCount = 0;
    std::optional<qint64> movedToTrashBytes;
    std::optional<qint64> permanentlyDeletedBytes;
    std::optional<QStringList> successfulItemIDs;
    std::optional<HistoryDiskReading> volumeBefore;
    std::optional<HistoryDiskReading> volumeAfter;

    bool operator==(const CleanupEvent&) const = default;
};

}  // namespace tarnwick
