#pragma once

#include <QSet>
#include <QString>

#include <optional>

#include "apps/AppBundles.h"
#include "apps/FlatpakInstallations.h"
#include "apps/RunningApps.h"
#include "platform/system/FolderUsers.h"
#include "scan/ScanEngine.h"

#include <QDateTime>

namespace tarnwick::ResidueScanner {

// Identifiers, as declared, of the applications in "/Applications",
// "/System/Applications" and "<home>/Applications" (the process's home when
// absent), plus those of the running applications.
QSet<QString> installedBundleIdentifiers(const InstalledApps& apps, const RunningApps& running,
                                         const std::optional<QString>& home);

// The bundle identifier an entry of a cache or log folder is named after,
// without a team prefix, a "group." prefix or a known file suffix.
std::optional<QString> residueBundleIdentifier(const QString& entryName);

// The system vendor's own identifiers, "group." prefix or not.
bool isAppleIdentifier(const QString& identifier);

// Installed, part of an installed application's identifier, of the same
// vendor prefix, or known to the application look-up outside a Trash.
bool isInstalledOrRelated(const QString& identifier, const QSet<QString>& installed, const InstalledApps& apps);

// Whether one of the app's paths exists outside a Trash.
bool hasLaunchableApp(const QString& bundleIdentifier, const InstalledApps& apps);

// What the residue scan knows about the installed applications, gathered in one look.
struct InstalledFacts {
    QSet<QString> installed;   // installedBundleIdentifiers
    QSet<QString> launchable;  // identifiers with a bundle outside a Trash (hasLaunchableApp)
    QSet<QString> programs;    // names of the programs the installed apps' launcher entries start
};
InstalledFacts gatherInstalledFacts(const InstalledApps& apps, const RunningApps& running,
                                    const std::optional<QString>& home);
// The same test on facts gathered once.
bool isInstalledOrRelated(const QString& identifier, const InstalledFacts& facts);

// Whether a folder shows that something still uses it, and so is no leftover: an app's session lock in it
// (a lock link, or a lock file someone holds locked), a process of the user with something in it open or as
// its working folder, or an entry written within the 30 days before `now`. An app run from elsewhere (a
// tarball, another system sharing the home) shows in these alone.
bool isInUse(const QString& folder, const FolderUsers& users, const QDateTime& now = QDateTime::currentDateTimeUtc());

// Entries named after applications that are no longer on this machine; largest first. Beside the
// action's folders, the Flatpak data folders ~/.var/app/<id> of apps no installation holds, and the folders
// the rule set and the relocation catalogue know for apps of which no build is installed or runs.
// A folder in use (isInUse) is left out. The installed applications are those of the engine's scan facts,
// looked at once per scan.
ScanEngine::ScannerOutput scanUninstallResidue(const ScanEngine& engine, const RuleAction& action);
// The same against the given applications, looked at once for this call.
ScanEngine::ScannerOutput scanUninstallResidue(const ScanEngine& engine, const RuleAction& action,
                                               const InstalledApps& apps, const RunningApps& running,
                                               const FlatpakInstallations& flatpaks = FlatpakInstallations::system(),
                                               const FolderUsers& users = FolderUsers::system());

}  // namespace tarnwick::ResidueScanner
