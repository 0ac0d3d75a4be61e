#pragma once

#include <QString>

#include "platform/AppBundles.h"
#include "platform/FlatpakInstallations.h"
#include "platform/RunningApps.h"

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
    // Where the facts come from; the defaults are the running system. Both must outlive the scan.
    explicit ScanFacts(const InstalledApps& apps = InstalledApps::system(),
                       const RunningApps& running = RunningApps::system(),
                       const FlatpakInstallations& flatpaks = FlatpakInstallations::system())
        : m_apps(apps), m_running(running), m_flatpaks(flatpaks)
    {
    }

    const InstalledApps& installedApps() const { return m_apps; }
    const RunningApps& runningApps() const { return m_running; }
    const FlatpakInstallations& flatpaks() const { return m_flatpaks; }

    // The value `make` gives the first time `key` is asked for; callers arriving meanwhile wait for it.
    template <class T>
    std::shared_ptr<const T> once(const QString& key, const std::function<T()>& make)
    {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard lock(m_lock);
            std::shared_ptr<Entry>& slot = m_entries[key];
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
    const InstalledApps& m_apps;
    const RunningApps& m_running;
    const FlatpakInstallations& m_flatpaks;
    std::mutex m_lock;
    std::map<QString, std::shared_ptr<Entry>> m_entries;
};

}  // namespace tarnwick
