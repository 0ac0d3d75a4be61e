#pragma once
#include "apps/AppBundles.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>

namespace tarnwick {

// The installed apps as one read found them, answered from memory afterwards: a thread that must not wait on
// the disk (the GUI thread) asks this, and the read itself is done once per pass on a worker.
class InstalledAppsSnapshot final : public InstalledApps {
public:
    // Knows no app.
    InstalledAppsSnapshot() = default;
    explicit InstalledAppsSnapshot(QHash<QString, QStringList> pathsByIdentifier);

    // Reads every app `source` knows, once; blocks, so never on the GUI thread.
    static std::shared_ptr<const InstalledAppsSnapshot> take(const InstalledApps& source);

    QStringList bundleIdentifiersUnder(const QString& root) const override;
    QStringList applicationPaths(const QString& bundleIdentifier) const override;
    QHash<QString, QStringList> applicationPathsByIdentifier() const override { return paths_; }

private:
    QHash<QString, QStringList> paths_;
};

}  // namespace tarnwick
