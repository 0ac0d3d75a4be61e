#pragma once

#include <QStringList>

#include "platform/system/PlatformInfo.h"
#include "scan/ScanEngine.h"

namespace tarnwick::LanguageScanner {

// Localisation folders (".lproj") inside application bundles for languages
// the user neither keeps nor, with "system" kept, prefers.
ScanEngine::ScannerOutput scanLanguages(const ScanEngine& engine, const RuleAction& action,
                                        const QStringList& preferredLanguages);

inline ScanEngine::ScannerOutput scanLanguages(const ScanEngine& engine, const RuleAction& action)
{
    return scanLanguages(engine, action, PlatformInfo::system().preferredLanguages());
}

}  // namespace tarnwick::LanguageScanner
