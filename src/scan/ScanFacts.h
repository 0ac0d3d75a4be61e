#pragma once

#include <QString>

#include "apps/AppBundles.h"
#include "apps/FlatpakInstallations.h"
#include "platform/fs/MountInfo.h"
#include "apps/RunningApps.h"
#include "platform/system/FolderUsers.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tarnwick {

// Facts about the machine that several actions of one scan ask for (which applications are
// installed, where they are): gathered once per scan, shared by every engine of it, and safe to
// ask for from the actions' threads at once.
class ScanFacts {
public:
    // Where the facts come from; the defaults are the running system. All must outlive the scan.
    explicit ScanFacts(const InstalledApps& apps = InstalledApps::system(),
                       const RunningApps& running = RunningApps::system(),
                       const FlatpakInstallations& flatpaks = FlatpakInstallations::system(),
                       std::shared_ptr<const MountInfo> mounts = {}, const FolderUsers& users = FolderUsers::system())
        : apps_(apps), running_(running), flatpaks_(flatpaks),
          mounts_(mounts ? std::move(mounts) : MountInfo::system()), users_(users)
    {
    }

    const InstalledApps& installedApps() const { return apps_; }
    const RunningApps& runningApps() const { return running_; }
    const FlatpakInstallations& flatpaks() const { return flatpaks_; }
    // The mount table the volume Trashes are looked for in.
    const MountInfo& mounts() const { return *mounts_; }
    // Which processes of the user have a folder in use.
    const FolderUsers& folderUsers() const { return users_; }

    // The value `make` gives the first time `key` is asked for; callers arriving meanwhile wait for it.
    template <class T>
    std::shared_ptr<const T> once(const QString& key, const std::function<T()>& make)
    {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(lock_);
            std::shared_ptr<Entry>& slot = entries_[key];
            if (!slot)
                slot = std::make_shared<Entry>();
            entry = slot;
        }
        std::call_once(entry->made, [&] { entry->value = std::make_shared<const T>(make()); });
        return std::static_pointer_cast<const T>(entry->value);
    }

private:
    struct Entry {
        std::once_flag made;
        std::shared_ptr<const void> value;
    };
    const InstalledApps& apps_;
    const RunningApps& running_;
    const FlatpakInstallations& flatpaks_;
    std::shared_ptr<const MountInfo> mounts_;
    const FolderUsers& users_;
    std::mutex lock_;
    std::map<QString, std::shared_ptr<Entry>> entries_;
};

}  // namespace tarnwick
