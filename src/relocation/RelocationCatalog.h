#pragma once
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>
#include <vector>

#include "apps/AppBundles.h"
#include "platform/fs/MountInfo.h"
#include "relocation/BrowserDownloadStatus.h"
#include "scan/KnownAppFolders.h"

namespace tarnwick {

// An app that moves its data by a setting of its own: where that setting is, and what to tell the user.
struct NativeSettingHint {
    std::optional<QString> bundleID;   // the app to open
    std::optional<QString> urlString;  // opens the setting directly
    QString instructionKey;
    bool operator==(const NativeSettingHint&) const = default;
};

// How an app's data may be moved: the app's own setting, not at all, or copy-and-link.
struct RelocationStrategy {
    struct NativeSetting {
        NativeSettingHint hint;
        bool operator==(const NativeSetting&) const = default;
    };
    struct Unsupported {
        QString reasonKey;
        bool operator==(const Unsupported&) const = default;
    };
    struct Symlink {
        bool operator==(const Symlink&) const = default;
    };
    std::variant<NativeSetting, Unsupported, Symlink> value;

    static RelocationStrategy nativeSetting(NativeSettingHint hint) { return {NativeSetting{std::move(hint)}}; }
    static RelocationStrategy unsupported(QString reasonKey) { return {Unsupported{std::move(reasonKey)}}; }
    static RelocationStrategy symlink() { return {Symlink{}}; }
    bool isSymlink() const { return std::holds_alternative<Symlink>(value); }
    const NativeSettingHint* hint() const
    {
        const auto* native = std::get_if<NativeSetting>(&value);
        return native ? &native->hint : nullptr;
    }
    bool operator==(const RelocationStrategy&) const = default;
};

// An app whose data folder can move to another disk: where the folder may be and how it moves.
struct RelocationRule {
    QString id;
    QStringList bundleIDs;
    QString nameKey;
    QStringList dataPathCandidates;  // relative to the home folder
    RelocationStrategy strategy;
    bool isExperimental = false;
    LinuxAppIDs linuxIDs{};
    // The data folders of the Linux builds, native and Flatpak, relative to the home folder; one that starts
    // with "$XDG_DOCUMENTS_DIR/" lies in the user's documents folder. Empty when the app has no Linux build.
    QStringList linuxDataPathCandidates{};

    // Every candidate as an absolute path below `home`: the macOS ones first, then the Linux ones.
    QStringList candidatePaths(const QString& home) const;
    // The app's data folder as it is now: a real folder (a link does not count); of several, the largest by
    // allocated size, the earlier on a tie.
    std::optional<QString> existingDataURL(const QString& home) const;
    // Any bundle identifier, Flatpak app id or desktop-entry id of the rule (or a launcher id with one of its
    // prefixes) that the installed apps know.
    bool isInstalled(const InstalledApps& apps = InstalledApps::system()) const;
    // The identifiers a running or installed instance of the app may carry, bundle identifiers first.
    QStringList appIdentifiers() const;
};

// A browser whose downloads folder is shown, and where its setting is.
struct BrowserRule {
    enum class Kind { chromium, firefox, safari };

    QString id;
    QStringList bundleIDs;
    QString nameKey;
    Kind kind = Kind::chromium;
    QString settingsURLString;
    QString instructionKey;
    std::optional<QString> profileDirectory;  // below "Library/Application Support/" for Chromium browsers
    LinuxAppIDs linuxIDs{};
    // The browser's folders on Linux, relative to the home folder, native build first, then its Flatpak copy:
    // the user data folder of a Chromium browser, the folder with "profiles.ini" of Firefox.
    QStringList linuxProfileFolders{};

    // As for an app's rule: the browser's identifiers, and whether the installed apps know one.
    QStringList appIdentifiers() const;
    bool isInstalled(const InstalledApps& apps = InstalledApps::system()) const;
    // Reads the browser's preference files below `home`; never fails.
    BrowserDownloadStatus downloadStatus(const QString& home, const MountInfo& mounts = *MountInfo::system()) const;
};

QString browserKindName(BrowserRule::Kind kind);

namespace RelocationCatalog {
// Built once on first use; table order is the order rows are shown in.
const std::vector<RelocationRule>& apps();
const std::vector<BrowserRule>& browsers();
}  // namespace RelocationCatalog

}  // namespace tarnwick
