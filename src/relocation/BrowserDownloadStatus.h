#pragma once
#include <QString>

#include <optional>

namespace tarnwick {

struct BrowserRule;

// Where a browser saves downloads, as its own preference files say.
struct BrowserDownloadStatus {
    enum class Source { configured, defaultLocation, unknown };

    std::optional<QString> path;
    Source source = Source::unknown;
    bool isExternal = false;

    bool operator==(const BrowserDownloadStatus&) const = default;
};

QString sourceName(BrowserDownloadStatus::Source source);

// The readers behind BrowserRule::downloadStatus, one per browser family. They only read, and read a
// preference file only when it is a regular file of at most `maxPreferenceBytes`.
namespace BrowserDownloads {

inline constexpr qint64 maxPreferenceBytes = 8LL * 1024 * 1024;

// A browser's downloads folder as its preferences name it, and where that came from.
struct Found {
    std::optional<QString> path;
    BrowserDownloadStatus::Source source = BrowserDownloadStatus::Source::unknown;
    bool operator==(const Found&) const = default;
};

// The readers of the profiles kept below "Library" in the home; unknown where the preferences cannot be read.
Found chromiumDownloadFolder(const BrowserRule& rule, const QString& home);
Found firefoxDownloadFolder(const QString& home);
Found safariDownloadFolder(const QString& home);

// The first "Profile …" folder in text order; none without one.
std::optional<QString> chromiumProfileURL(const QString& browserFolder);
// The profile of "profiles.ini" that Firefox opens: its installation's default ([Install…] Default=), else the
// profile marked Default=1, else the first existing profile, absolute paths first. With `within`, a profile whose
// real path lies outside that folder is passed over.
std::optional<QString> firefoxProfileURL(const QString& firefoxFolder, const std::optional<QString>& within = {});
// A preference of a prefs.js text, none when it is not set to a value of that kind.
std::optional<bool> firefoxBoolPref(const QString& name, const QString& prefs);
std::optional<int> firefoxIntPref(const QString& name, const QString& prefs);

// The Linux profiles: the rule's folders in order, the first that holds a profile decides. Profiles and preference
// files are read only inside the home folder and never through a link; a browser that names no folder saves to
// the user's XDG download folder.
Found chromiumLinuxDownloadFolder(const BrowserRule& rule, const QString& home);
Found firefoxLinuxDownloadFolder(const BrowserRule& rule, const QString& home);
// The XDG download folder of ~/.config/user-dirs.dirs, else ~/Downloads.
QString linuxDefaultDownloadFolder(const QString& home);
// A configured folder longer than this is no path a browser could save to.
inline constexpr qsizetype maxPathLength = 4096;

}  // namespace BrowserDownloads
}  // namespace tarnwick
