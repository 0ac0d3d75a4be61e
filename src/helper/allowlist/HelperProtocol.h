#pragma once
#include "ipc/IpcInterface.h"

#include <QString>

namespace tarnwick::HelperProtocol {

// Service name: also the log subsystem and the domain of the helper's own errors.
inline constexpr char kServiceName[] = "com.hollisk.quorvane.authhelper";
inline constexpr char kSocketPath[] = "/run/com.hollisk.quorvane.authhelper.sock";
inline constexpr qint64 kProtocolVersion = 2;

inline constexpr char kProtocolVersionSelector[] = "protocolVersionWithReply:";
inline constexpr char kTrashItemsSelector[] = "trashItems:trashDir:reply:";
inline constexpr char kDeleteLocalSnapshotsSelector[] = "deleteLocalSnapshots:reply:";
inline constexpr char kEmptyVolumeTrashSelector[] = "emptyVolumeTrashWithVolumeRoot:reply:";
// Snapper keeps its snapshots where only root may look, so the helper lists them too.
inline constexpr char kListLocalSnapshotsSelector[] = "listLocalSnapshotsWithReply:";

// Keys of the two batch replies.
inline constexpr char kDeletedKey[] = "deleted";
inline constexpr char kFailuresKey[] = "failures";
// Keys of the snapshot listing; its failures are keyed by configuration, "" for the listing as a whole.
inline constexpr char kConfigsKey[] = "configs";
inline constexpr char kSnapshotsKey[] = "snapshots";
inline constexpr char kDescriptionsKey[] = "descriptions";

// Fixed reply texts; other failures carry the system's description of the error.
inline constexpr char kInvalidPayload[] = "invalid payload";
inline constexpr char kNoConsoleUser[] = "no console user";
inline constexpr char kInvalidTrashDir[] = "invalid trashDir";
inline constexpr char kPathNotAllowed[] = "path not allowed";
inline constexpr char kSymlinkEscapesAllowlist[] = "symlink escapes allowlist";
inline constexpr char kFileChanged[] = "file changed";
inline constexpr char kFolderChangedWhileChecked[] = "folder changed while checked";
inline constexpr char kSocketInFolder[] = "folder holds a socket";
inline constexpr char kDeviceInFolder[] = "folder holds a device file";
inline constexpr char kMountPointInItem[] = "item is or holds a mount point";
inline constexpr char kInvalidSnapshotName[] = "invalid snapshot name";
inline constexpr char kSnapshotNotFound[] = "snapshot not found";
inline constexpr char kTmutilExitedWithStatus[] = "tmutil exited with status ";
inline constexpr char kNotAuthorized[] = "not authorized";

// How long a client waits for each reply. Requests that act may wait for the user to type an
// administrator's password before the work starts.
inline constexpr int kProtocolVersionTimeoutMs = 5000;
inline constexpr int kActingRequestTimeoutMs = 300000;

// Code of the helper's own "invalid trashDir" error.
inline constexpr int kInvalidTrashDirCode = 1;

// The requests with their argument and reply shapes, as both ends declare them.
const IpcInterface& interface();

}  // namespace tarnwick::HelperProtocol
