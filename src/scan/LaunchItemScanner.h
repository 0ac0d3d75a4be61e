#pragma once

#include <QString>

#include "apps/FlatpakInstallations.h"
#include "scan/ScanEngine.h"

namespace tarnwick::LaunchItemScanner {

// A launch-agent or daemon property list whose program is an absolute path
// that does not exist. Paths the job expands ("$", "{") and programs on a
// volume that is not mounted (looked for below volumesRoot) are not broken.
bool isBrokenLaunchItem(const QString& plistPath, const QString& volumesRoot = QStringLiteral("/Volumes"));

// The broken launch registrations in the action's folders, in listing order: launch-agent property lists,
// and XDG autostart entries and enabled systemd user units whose program does not exist.
ScanEngine::ScannerOutput scanBrokenLaunchItems(const ScanEngine& engine, const RuleAction& action);
ScanEngine::ScannerOutput scanBrokenLaunchItems(const ScanEngine& engine, const RuleAction& action,
                                                const FlatpakInstallations& flatpaks);

}  // namespace tarnwick::LaunchItemScanner
