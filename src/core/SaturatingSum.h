#pragma once
#include <QtGlobal>

#include <limits>

namespace tarnwick {

// Byte counts from file systems and records may be anything: a sum past the 64-bit range stays at its end.
inline qint64 saturatingSum(qint64 a, qint64 b)
{
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return a > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    return sum;
}

}  // namespace tarnwick
