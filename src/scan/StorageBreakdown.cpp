#include "scan/StorageBreakdown.h"

#include <algorithm>
#include <limits>

namespace tarnwick {

QString StorageBreakdown::rawValue(Kind kind)
{
    switch (kind) {
    case Kind::cleanable: return QStringLiteral("cleanable");
    case Kind::used: return QStringLiteral("used");
    case Kind::purgeable: return QStringLiteral("purgeable");
    case Kind::free: return QStringLiteral("free");
    }
    return {};
}

std::optional<StorageBreakdown::Kind> StorageBreakdown::kindFromRawValue(const QString& raw)
{
    for (Kind kind : allKinds) {
        if (rawValue(kind) == raw)
            return kind;
    }
    return std::nullopt;
}

StorageBreakdown::StorageBreakdown(qint64 available, qint64 importantAvailable, qint64 total, qint64 cleanable)
{
    totalBytes = std::max<qint64>(total, 0);
    const qint64 important = std::clamp<qint64>(importantAvailable, 0, totalBytes);
    usedBytes = totalBytes - important;
    cleanableBytes = std::min(usedBytes, std::max<qint64>(cleanable, 0));
    // Differences of untrusted capacities; saturate rather than overflow.
    qint64 purgeable = 0;
    if (__builtin_sub_overflow(importantAvailable, available, &purgeable))
        purgeable = importantAvailable < 0 ? 0 : std::numeric_limits<qint64>::max();
    purgeableBytes = std::min(important, std::max<qint64>(purgeable, 0));
    freeBytes = important - purgeableBytes;
}

QList<StorageBreakdown::Segment> StorageBreakdown::segments() const
{
    QList<Segment> list;
    const auto add = [&list](Kind kind, qint64 bytes) {
        if (bytes > 0)
            list.append(Segment{kind, bytes});
    };
    add(Kind::cleanable, cleanableBytes);
    add(Kind::used, usedBytes - cleanableBytes);
    add(Kind::purgeable, purgeableBytes);
    add(Kind::free, freeBytes);
    return list;
}

}  // namespace tarnwick
