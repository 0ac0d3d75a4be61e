#pragma once
#include <QDateTime>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace tarnwick::SnapshotScanner {

struct LocalSnapshot {
    QString name;    // as the tool prints it
    QDateTime date;  // the date-time in the name, local time
    bool operator==(const LocalSnapshot&) const = default;
};

struct Listing {
    QList<LocalSnapshot> snapshots;  // oldest first
    std::optional<QString> error;
    bool operator==(const Listing&) const = default;
};

inline const QString defaultTool = QStringLiteral("/usr/bin/tmutil");
constexpr qsizetype maxOutputBytes = 1024 * 1024;

// The snapshot lines of the tool's output, oldest first; anything else is skipped.
QList<LocalSnapshot> parse(const QString& text);

// Runs the listing tool, stopping it after `timeout`. Blocks the calling thread.
Listing listLocalSnapshots(std::chrono::milliseconds timeout, const QString& tool = defaultTool);

}  // namespace tarnwick::SnapshotScanner
