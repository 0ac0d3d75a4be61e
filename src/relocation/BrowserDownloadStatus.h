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

struct Found {
    std::optional<QString> path;
    BrowserDownloadStatus::Source source = BrowserDownloadStatus::Source::unknown;
    bool operator==(const Found&) const = default;
};

Found chromiumDownloadFolder(const BrowserRule& rule, const QString& home);
Found firefoxDownloadFolder(const QString& home);
Found safariDownloadFolder(const QString& home);

std::optional<QString> chromiumProfileURL(const QString& browserFolder);
std::optional<QString> firefoxProfileURL(const QString& firefoxFolder);
std::optional<bool> firefoxBoolPref(const QString& name, const QString& prefs);

}  // namespace BrowserDownloads
}  // namespace tarnwick
