#pragma once
#include "deepclean/DeepCleanStoreDependencies.h"

#include <QString>
#include <QVariantList>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "platform/fs/FileIdentity.h"
#include "platform/fs/Recycler.h"
#include "platform/fs/UniqueFd.h"

namespace tarnwick {

class Defaults;
class MountInfo;

// What the deep-clean flows share besides the state: the home, the clock, the settings, the mount table,
// the Trash, and the window's texts. Built once by the store; GUI thread.
class DeepCleanContext {
public:
    // Takes the shared parts of the dependencies, each empty one replaced by the running system's.
    explicit DeepCleanContext(const DeepCleanStoreDependencies& dependencies);

    const QString& home() const { return home_; }
    std::chrono::system_clock::time_point now() const { return clock_(); }
    Defaults& defaults() const;
    const MountInfo& mounts() const { return *mounts_; }
    const std::shared_ptr<const MountInfo>& sharedMounts() const { return mounts_; }
    const QString& sysRoot() const { return sysRoot_; }
    Recycler* recycler() const { return recycler_; }

    // The text of `key` in the interface language, formatted with `args`.
    QString text(const QString& key, const QVariantList& args = {}) const;
    // One line of a failure message: the file's name and why it stayed.
    QString failedItemText(const QString& path, const RecycleError& reason) const;
    // Moves a file held by `pinRecorded`. The recycler checks the identity once more at the move; with the
    // file held its inode number can only be its own, so nothing swapped in since goes instead.
    std::expected<void, RecycleError> trashPinned(const QString& path, const FileIdentity& identity) const;

private:
    QString home_;
    std::function<std::chrono::system_clock::time_point()> clock_;
    Defaults* defaults_;
    std::shared_ptr<const MountInfo> mounts_;
    QString sysRoot_;
    Recycler* recycler_;
};

// A file a scan recorded, held open while it is still that file. While it is held its inode cannot be
// freed, so its number cannot pass to another file: a later check of device and inode alone then means it.
struct PinnedFile {
    UniqueFd fd;
    struct stat st {};
};

// The file at `path` held open when it is still the one a scan recorded: the same identity on the same
// mount, and still a regular file; none otherwise, and none without a recorded identity.
std::optional<PinnedFile> pinRecorded(const QString& path, const std::optional<FileIdentity>& identity,
                                      const std::optional<std::uint64_t>& mountId);

}  // namespace tarnwick
