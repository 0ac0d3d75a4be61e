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

// The first thing a reading found wrong.
struct DecodeError {
    enum class Kind {
        notJson,    // the text is not JSON
        missing,    // a required key is absent or null
        wrongType,  // a value of another JSON type, or a number that is no whole 64-bit integer or date
        badValue,   // an unknown enumeration text, or a text that is no UUID
    };
    Kind kind = Kind::notJson;
    QString path;  // the key path, e.g. "scans[0].items[1].issues[0]"; empty for the whole text
    QString what;

    // "<path>: <what>", as the log shows it.
    QString text() const { return path.isEmpty() ? what : path + QStringLiteral(": ") + what; }
    bool operator==(const DecodeError&) const = default;
};

// Each value as the history file stores it.
QJsonObject encode(const ScanSample& sample);
QJsonObject encode(const DiskSnapshot& snapshot);
QJsonObject encode(const CleanupEvent& event);

// Each value from its stored form; the error names the key path that was wrong.
std::expected<ScanSample, DecodeError> decodeScanSample(const QJsonValue& value);
std::expected<DiskSnapshot, DecodeError> decodeDiskSnapshot(const QJsonValue& value);
std::expected<CleanupEvent, DecodeError> decodeCleanupEvent(const QJsonValue& value);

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
std::expected<qint64, DecodeError> decodeSchemaProbe(const QByteArray& json);
std::expected<Payload, DecodeError> decodePayload(const QByteArray& json);

}  // namespace tarnwick::HistoryJson
