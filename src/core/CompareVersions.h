#pragma once
#include <QString>

namespace tarnwick {

// Dotted version comparison: -1 when a is older than b, 0 when equal, 1 when newer. Pieces that are not
// decimal 64-bit integers (optional sign) are dropped; missing pieces count 0.
int compareVersions(const QString& a, const QString& b);

}  // namespace tarnwick
