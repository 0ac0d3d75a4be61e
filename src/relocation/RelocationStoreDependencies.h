#pragma once
#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "apps/AppBundles.h"
#include "relocation/RelocationCatalog.h"
#include "relocation/RelocationEngine.h"

namespace tarnwick {

class Defaults;
class Launcher;

// What a relocation store is built over; the defaults are the real system.
struct RelocationStoreDependencies {
    Defaults* defaults = nullptr;       // none: the standard defaults
    std::optional<QString> ledgerPath;  // none: the default ledger file
    std::optional<QString> home;        // none: the user's home folder
    RelocationEnvironment environment;
    std::shared_ptr<const InstalledApps> installedApps;  // none: the system's
    std::vector<RelocationRule> apps = RelocationCatalog::apps();
    std::vector<BrowserRule> browsers = RelocationCatalog::browsers();
    std::function<QDateTime()> now = [] { return QDateTime::currentDateTimeUtc(); };
    Launcher* launcher = nullptr;  // none: the desktop's
    // How long work and the load's settling wait for another process that holds the ledger.
    std::chrono::milliseconds ledgerWait{2000};
};

}  // namespace tarnwick
