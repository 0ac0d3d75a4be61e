#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace tarnwick {

// Application bundles ("X.app" folders with "Contents/Info.plist"), the Linux
// stand-in for the workspace's view of installed applications.
namespace AppBundles {

// The lower-cased extension of the last component is "app".
bool hasAppExtension(const QString& path);

// "CFBundleIdentifier" of the bundle's "Contents/Info.plist" when it is a
// string (possibly empty); nothing when the list cannot be read.
std::optional<QString> bundleIdentifier(const QString& appPath);

// The enclosing bundle of an executable that lies in "X.app/Contents/MacOS/".
std::optional<QString> bundleOfExecutable(const QString& executablePath);

// Every application bundle below root (a link named "X.app" included), walked
// depth-first without entering packages, hidden entries or links; unreadable
// folders are skipped.
QStringList findBundles(const QString& root);

// The folders searched when looking an application up by identifier.
QStringList standardApplicationFolders(const QString& home);

}  // namespace AppBundles

// Installed applications as the scans ask for them.
class InstalledApps {
public:
    virtual ~InstalledApps() = default;

    // Non-empty bundle identifiers of the bundles below root, as declared.
    virtual QStringList bundleIdentifiersUnder(const QString& root) const = 0;

    // Bundles that declare this identifier (the application look-up by
    // identifier); empty when none is known.
    virtual QStringList applicationPaths(const QString& bundleIdentifier) const = 0;

    // Every known bundle by the identifier it declares, in one look: what applicationPaths gives
    // for each identifier.
    virtual QHash<QString, QStringList> applicationPathsByIdentifier() const = 0;

    // Backed by the file system, searching standardApplicationFolders(home).
    static const InstalledApps& system();
};

class DesktopEntryIndex;
class FlatpakInstallations;

// Where apps that are no bundles are known: an identifier is also a Flatpak app id an installation
// holds (its deployed folder) or one of the ids of a launcher entry whose program is there (the entry;
// DesktopEntry::knownIds).
struct LinuxAppSources {
    const FlatpakInstallations* flatpaks = nullptr;
    const DesktopEntryIndex* desktopEntries = nullptr;
};

// The installed apps found in the application folders and the Linux app sources, looked up afresh each time.
class FileSystemInstalledApps final : public InstalledApps {
public:
    using LinuxSources = LinuxAppSources;
    // No folders: standardApplicationFolders of the home at the time of each look-up.
    explicit FileSystemInstalledApps(QStringList searchFolders = {}, LinuxSources sources = {});
    QStringList bundleIdentifiersUnder(const QString& root) const override;
    QStringList applicationPaths(const QString& bundleIdentifier) const override;
    QHash<QString, QStringList> applicationPathsByIdentifier() const override;

private:
    QStringList folders() const;
    QStringList linuxPaths(const QString& identifier) const;
    QStringList searchFolders_;
    LinuxSources linux_;
};

// Apps given by the test, by folder and by identifier.
class FakeInstalledApps final : public InstalledApps {
public:
    QHash<QString, QStringList> identifiersByRoot;
    QHash<QString, QStringList> pathsByIdentifier;

    QStringList bundleIdentifiersUnder(const QString& root) const override { return identifiersByRoot.value(root); }
    QStringList applicationPaths(const QString& bundleIdentifier) const override
    {
        return pathsByIdentifier.value(bundleIdentifier);
    }
    QHash<QString, QStringList> applicationPathsByIdentifier() const override { return pathsByIdentifier; }
};

}  // namespace tarnwick
