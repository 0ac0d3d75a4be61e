#pragma once

#include <QString>

#include "apps/AppBundles.h"
#include "platform/system/PlatformInfo.h"
#include "rules/RuleItem.h"

namespace tarnwick {

// Whether a rule item applies here: OS range, region, then the application it names, else
// whether any of its absolute paths exists. Actions' own OS ranges are the caller's business.
// `home`: the process's home in canonical form, for a caller that judges many items; empty, it is
// resolved for this item.
bool isApplicable(const RuleItem& item, const QString& osVersion, const QString& region,
                  const InstalledApps& apps = InstalledApps::system(), const QString& home = {});

// Some absolute path of some action of the item exists ("~" is the process's home, `home` as above).
bool hasExistingPath(const RuleItem& item, const QString& home = {});

// The running system's version as major.minor.patch, the patch included when 0.
QString osVersionString(const PlatformInfo& platform = PlatformInfo::system());

}  // namespace tarnwick
