#pragma once
#include "helper/FdOps.h"
#include "helper/HelperContext.h"
#include "helper/SnapshotDeletion.h"

#include <optional>

namespace tarnwick::helper {

BatchResult emptyVolumeTrash(const QString& root, const HelperContext& context);

// The shape of a mounted volume's per-user Trash on macOS, /Volumes/<name>/.Trashes/<uid>, for the user at
// the console; gives the volume folder. Text only.
std::optional<QString> macVolumeTrashShape(const QString& path, std::optional<uid_t> consoleUid);

// The Linux form, <mount point>/.Trash-<uid>/files, for that user; gives the mount point, never "/".
// Text only.
std::optional<QString> volumeTrashShape(const QString& path, std::optional<uid_t> consoleUid);

// A volume Trash folder that passed every test, held open.
struct VolumeTrashFolder {
    UniqueFd files;
    UniqueFd info;  // may be closed: not every Trash has its records folder
    dev_t device = 0;
};

// The shape above, and the mount point is its own entry in the mount table, a local block-device file system
// that is not a network one, with every folder down to files/ a real folder on that device.
std::optional<VolumeTrashFolder> openAllowedVolumeTrashRoot(const QString& path, std::optional<uid_t> consoleUid,
                                                            const MountInfo& mounts);
bool isAllowedVolumeTrashRoot(const QString& path, std::optional<uid_t> consoleUid, const MountInfo& mounts);

}  // namespace tarnwick::helper
