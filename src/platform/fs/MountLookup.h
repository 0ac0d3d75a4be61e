#pragma once

#include <QString>

#include <optional>

#include "platform/fs/MountInfo.h"

namespace tarnwick {

// The mount that holds an absolute path: of the visible mounts, the one with the
// longest mount point that is a prefix of it.
std::optional<MountEntry> mountContaining(const MountInfo& mounts, const QString& path);

}  // namespace tarnwick
