/*
 * Turns bursts of folder changes into one callback by restarting a single-shot timer on each
 * change; the callback runs once no change has come for the settle time.
 */
#include "platform/fs/FolderWatch.h"

#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace tarnwick {

FolderWatch::FolderWatch(std::function<void()> onChange, std::chrono::milliseconds settle)
    : watcher_(std::make_unique<QFileSystemWatcher>()), settle_(std::make_unique<QTimer>())
{
    settle_->setSingleShot(true);
    settle_->setInterval(settle);
    QObject::connect(settle_.get(), &QTimer::timeout, settle_.get(), std::move(onChange));
    // Each change restarts the wait, so a burst ends in one call.
    QObject::connect(watcher_.get(), &QFileSystemWatcher::directoryChanged, settle_.get(),
                     [timer = settle_.get()] { timer->start(); });
}

// Defined here because the unique_ptr members need the complete Qt types to delete them, and the
// header only declares those.
FolderWatch::~FolderWatch() = default;

void FolderWatch::setFolders(const QStringList& folders)
{
    // Only the difference is applied, so folders that stay keep their watch without a gap.
    // Repeated names in `folders` are added once.
    const QStringList now = watcher_->directories();
    QStringList gone;
    for (const QString& folder : now)
        if (!folders.contains(folder))
            gone << folder;
    if (!gone.isEmpty())
        watcher_->removePaths(gone);
    QStringList added;
    for (const QString& folder : folders)
        if (!now.contains(folder) && !added.contains(folder) && QFileInfo(folder).isDir())
            added << folder;
    if (!added.isEmpty())
        watcher_->addPaths(added);
}

QStringList FolderWatch::folders() const
{
    return watcher_->directories();
}

}  // namespace tarnwick
