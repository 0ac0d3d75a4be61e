#pragma once

#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace tarnwick {

// The home volume split into what the scan found cleanable, the rest of the
// used space, purgeable space and free space.
struct StorageBreakdown {
    enum class Kind { cleanable, used, purgeable, free };

    static constexpr std::array<Kind, 4> allKinds{Kind::cleanable, Kind::used, Kind::purgeable, Kind::free};
    static QString rawValue(Kind kind);
    static std::optional<Kind> kindFromRawValue(const QString& raw);

    struct Segment {
        Kind kind = Kind::free;
        qint64 bytes = 0;
        QString id() const { return rawValue(kind); }
        bool operator==(const Segment&) const = default;
    };

    qint64 totalBytes = 0;
    qint64 usedBytes = 0;
    qint64 cleanableBytes = 0;
    qint64 purgeableBytes = 0;
    qint64 freeBytes = 0;

    StorageBreakdown() = default;
    // available and importantAvailable and total from a disk-space snapshot,
    // cleanable the total of the current scan's cleanable results.
    StorageBreakdown(qint64 available, qint64 importantAvailable, qint64 total, qint64 cleanable);

    // The non-empty segments in the order cleanable, used, purgeable, free.
    QList<Segment> segments() const;

    bool operator==(const StorageBreakdown&) const = default;
};

}  // namespace tarnwick
