// Browser settings as the relocation panel reads them, in the Linux home and in the macOS places. The input's
// parts (split at NUL): Firefox's profiles.ini, the chosen profile's prefs.js (also parsed alone), and a
// Chromium profile's Preferences.
#include "FuzzSupport.h"
#include "relocation/BrowserDownloadStatus.h"
#include "relocation/FirefoxPrefs.h"
#include "relocation/RelocationCatalog.h"

#include <QDir>

#include <cstdlib>

using namespace tarnwick;

namespace {

const BrowserRule& browser(const char* id)
{
    for (const BrowserRule& rule : RelocationCatalog::browsers())
        if (rule.id == QLatin1String(id))
            return rule;
    std::abort();
}

// A folder is reported only with a source that names one, and it is absolute and of a plausible length.
void check(const BrowserDownloads::Found& found)
{
    using Source = BrowserDownloadStatus::Source;
    if (found.source == Source::unknown ? found.path.has_value() : !found.path || !found.path->startsWith(u'/'))
        std::abort();
    if (found.source == Source::configured && found.path->size() > BrowserDownloads::maxPathLength)
        std::abort();
}

void write(const QString& path, const QByteArray& content)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        std::abort();
    fuzz::writeFile(path, content);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QList<QByteArray> parts = fuzz::bytes(data, size).split('\0');
    const QByteArray ini = parts.value(0), prefs = parts.value(1), preferences = parts.value(2);
    static const QString home = fuzz::scratchFolder() + QStringLiteral("/home");
    for (const QString& firefox :
         {home + QStringLiteral("/.mozilla/firefox"), home + QStringLiteral("/Library/Application Support/Firefox")}) {
        write(firefox + QStringLiteral("/profiles.ini"), ini);
        write(firefox + QStringLiteral("/p.default/prefs.js"), prefs);
    }
    for (const QString& chrome : {home + QStringLiteral("/.config/google-chrome/Default"),
                                  home + QStringLiteral("/Library/Application Support/Google/Chrome/Default")})
        write(chrome + QStringLiteral("/Preferences"), preferences);

    check(BrowserDownloads::firefoxLinuxDownloadFolder(browser("firefox"), home));
    check(BrowserDownloads::firefoxDownloadFolder(home));
    check(BrowserDownloads::chromiumLinuxDownloadFolder(browser("chrome"), home));
    check(BrowserDownloads::chromiumDownloadFolder(browser("chrome"), home));
    const auto profile = BrowserDownloads::firefoxProfileURL(home + QStringLiteral("/.mozilla/firefox"), home);
    if (profile && !profile->startsWith(home + u'/'))
        std::abort();

    // Each preference comes from a statement, and every statement ends with ";".
    const QString text = QString::fromUtf8(prefs);
    if (FirefoxPrefs::parse(text).size() > text.count(u';'))
        std::abort();
    if (FirefoxPrefs::parse(QByteArrayView(prefs)).size() > prefs.count(';'))
        std::abort();
    return 0;
}
