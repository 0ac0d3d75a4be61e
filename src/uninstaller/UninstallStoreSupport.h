#pragma once
#include "core/LanguageStore.h"
#include "platform/system/Workers.h"
#include "uninstaller/AppFootprint.h"

#include <QString>

// What the uninstaller's flows share.
namespace tarnwick::uninstallsupport {

// The current language's text without English fallback; a missing key reads as itself.
inline QString bundleText(const QString& key)
{
    LanguageStore& language = LanguageStore::shared();
    (void)language.token();
    return language.bundle().text(key);
}

// The one app that owns a group container shared with its siblings: that container is counted and ticked as
// its own.
inline const QString siblingBundleID = QStringLiteral("com.vellumfold.app");

inline bool isSiblingSharedGroup(const FootprintEntry& entry)
{
    const QStringList parts = entry.path.split(u'/', Qt::SkipEmptyParts);
    return entry.kind == FootprintKind::groupContainers && !parts.isEmpty() &&
           parts.last() == QStringLiteral("group.com.vellumfold.shared");
}

inline QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace tarnwick::uninstallsupport
