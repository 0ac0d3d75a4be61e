#pragma once

#include <QSet>
#include <QString>

#include "apps/RunningApps.h"
#include "scan/ScanEngine.h"

namespace tarnwick::OtherCachesScanner {

// Lower-cased keys of the applications running now.
struct RunningApplicationKeys {
    QSet<QString> bundleIDs;
    QSet<QString> names;  // each application's name and its bundle's file name without extension
};

RunningApplicationKeys runningApplicationKeys(const RunningApps& apps = RunningApps::system());

// The folder is named after a running application, its identifier, a part of
// that identifier or its vendor.
bool isRunningAppCache(const QString& folderName, const QSet<QString>& bundleIDs, const QSet<QString>& names);

// Every sub-folder of the action's folders that belongs to no running
// application, no Apple component, no IDE and no excluded name; largest first.
ScanEngine::ScannerOutput scanOtherCaches(const ScanEngine& engine, const RuleAction& action,
                                          const RunningApps& apps = RunningApps::system());

}  // namespace tarnwick::OtherCachesScanner
