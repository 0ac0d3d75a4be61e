#pragma once
#include "history/CleanupEvent.h"
#include "history/DiskSnapshot.h"
#include "history/ScanSample.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <expected>

namespace tarnwick::HistoryJson {

// Coding of the history records: UUIDs as upper-case text, dates as milliseconds since 1970, absent optional
// fields left out. Reading is strict: a missing required key, a wrong type or an unknown enumeration text is an
// error (with the key path), and unknown keys are ignored.

QJsonObject encode(const ScanSample& sample);
QJsonObject encode(const DiskSnapshot& snapshot);
QJsonObject encode(const CleanupEvent& event);

std::expected<ScanSample, QString> decodeScanSample(const QJsonValue& value);
std::expected<DiskSnapshot, QString> decodeDiskSnapshot(const QJsonValue& value);
std::expected<CleanupEvent, QString> decodeCleanupEvent(const QJsonValue& value);

// The history file: {"cleanupEvents":[...],"dailyDiskSnapshots":[...],"scans":[...],"schemaVersion":1},
// compact, keys in ascending order.
struct Payload {
    QList<ScanSample> scans;
    QList<DiskSnapshot> dailyDiskSnapshots;
    QList<CleanupEvent> cleanupEvents;
};

inline constexpr qint64 schemaVersion = 1;

QByteArray encodePayload(const Payload& payload);

// Only the root's "schemaVersion" as an integer; checked before the rest is decoded.
std::expected<qint64, QString> decodeSchemaProbe(const QByteArray& json);
std::expected<Payload, QString> decodePayload(const QByteArray& json);

}  // namespace tarnwick::HistoryJson
