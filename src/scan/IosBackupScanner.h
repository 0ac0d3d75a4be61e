#pragma once

#include <QDateTime>
#include <QString>

#include "scan/ScanEngine.h"

namespace tarnwick::IosBackupScanner {

// "yyyy-MM-dd HH:mm" in the current time zone, as backup notes show dates.
QString formatBackupDate(const QDateTime& date);

// Device backups found by the action's paths; a device with several backups
// lists them all, the newest protected with nothing reclaimable. Backups whose
// "Info.plist" cannot be read are left out. Largest first.
ScanEngine::ScannerOutput scanIOSBackups(ScanEngine& engine, const RuleAction& action);

}  // namespace tarnwick::IosBackupScanner
