#pragma once
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class QFileSystemWatcher;
class QTimer;

namespace tarnwick {

// Watches a few folders and calls `onChange` once for a burst of changes: a restore or an emptying touches a
// folder once per entry, and whoever listens looks again at the whole. Lives on the GUI thread.
class FolderWatch final {
public:
    explicit FolderWatch(std::function<void()> onChange,
                         std::chrono::milliseconds settle = std::chrono::milliseconds(300));
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // The folders to watch from now on; those that do not exist are left out.
    void setFolders(const QStringList& folders);
    QStringList folders() const;

private:
    std::unique_ptr<QFileSystemWatcher> watcher_;
    std::unique_ptr<QTimer> settle_;
};

}  // namespace tarnwick
