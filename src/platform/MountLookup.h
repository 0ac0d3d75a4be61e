#pragma once

#include <QString>

#include <optional>

#include "platform/MountInfo.h"

namespace tarnwick {

// The mount that holds an absolute path: the longest mount point that is a
// prefix of it, the later one where several are stacked at one point.
std::optional<MountEntry> mountContaining(const MountInfo& mounts, const QString& path);

}  // namespace tarnwick
