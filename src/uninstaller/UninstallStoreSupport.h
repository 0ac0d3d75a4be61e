#pragma once
#include "core/LanguageStore.h"
#include "platform/system/Workers.h"

#include <QString>

// What the uninstall store's files share.
namespace tarnwick::uninstallsupport {

// The current language's text without English fallback; a missing key reads as itself.
inline QString bundleText(const QString& key)
{
    LanguageStore& language = LanguageStore::shared();
    (void)language.token();
    return language.bundle().text(key);
}

inline QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace tarnwick::uninstallsupport
