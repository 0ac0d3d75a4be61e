#include "relocation/BrowserDownloadStatus.h"

#include "platform/data/Plist.h"
#include "platform/fs/StoredFile.h"
#include "platform/home/UserDirs.h"
#include "relocation/FirefoxPrefs.h"
#include "relocation/RelocationCatalog.h"
#include "relocation/VolumeInfo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <algorithm>
#include <sys/stat.h>

namespace tarnwick {

using Source = BrowserDownloadStatus::Source;

QString sourceName(Source source)
{
    switch (source) {
    case Source::configured: return QStringLiteral("configured");
    case Source::defaultLocation: return QStringLiteral("defaultLocation");
    case Source::unknown: return QStringLiteral("unknown");
    }
    return {};
}

namespace BrowserDownloads {
namespace {

const Found kUnknown{std::nullopt, Source::unknown};

Found defaultLocation(const QString& home)
{
    return {home + QStringLiteral("/Downloads"), Source::defaultLocation};
}

bool exists(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

std::optional<QByteArray> readPreference(const QString& path, StoredFile::Links links = StoredFile::Links::follow)
{
    auto data = StoredFile::read(path, maxPreferenceBytes, links);
    if (!data)
        return std::nullopt;
    return std::move(*data);
}

// Strict UTF-8: a file that does not decode is unreadable, not guessed at.
std::optional<QString> readUtf8(const QString& path, StoredFile::Links links = StoredFile::Links::follow)
{
    const auto data = readPreference(path, links);
    if (!data)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(*data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Lines end at any newline character, CR LF counting as one.
QStringList splitLines(const QString& text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == 0x85 || c == 0x2028 || c == 0x2029) {
            lines << text.mid(start, i - start);
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
                ++i;
            start = i + 1;
        }
    }
    lines << text.mid(start);
    return lines;
}

QString trimBlanksAndTabs(QString text)
{
    qsizetype start = 0, end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(start, end - start);
}

// The real path of `path` lies below the real path of `folder`.
bool liesWithin(const QString& path, const QString& folder)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    const QString base = QFileInfo(folder).canonicalFilePath();
    return !real.isEmpty() && !base.isEmpty() && real.startsWith(base + u'/');
}

// A folder name a browser could save to: not absurdly long, no NUL.
bool isPlausibleFolder(const QString& path)
{
    return path.size() <= maxPathLength && !path.contains(QChar(0));
}

Found fromChromiumPreferences(const QByteArray& data, const QString& defaultFolder)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return kUnknown;
    const QJsonValue download = document.object().value(QStringLiteral("download"));
    if (!download.isObject())
        return kUnknown;
    const QJsonObject settings = download.toObject();
    const QJsonValue directory = settings.value(QStringLiteral("default_directory"));
    if (directory.isString() && !directory.toString().isEmpty()) {
        if (!isPlausibleFolder(directory.toString()))
            return kUnknown;
        // Chromium puts its default back in place of a folder that is not absolute.
        if (!directory.toString().startsWith(u'/'))
            return {defaultFolder, Source::defaultLocation};
        return {directory.toString(), Source::configured};
    }
    const QJsonValue prompt = settings.value(QStringLiteral("prompt_for_download"));
    if (prompt.isBool() && prompt.toBool())
        return kUnknown;
    return {defaultFolder, Source::defaultLocation};
}

// The prefs of a profile; none when prefs.js cannot be read, or when a statement that sets one of the
// download prefs is not UTF-8, since Firefox's reading of it cannot be told.
std::optional<QHash<QString, FirefoxPrefs::Value>> readFirefoxPrefs(const QString& profile, StoredFile::Links links)
{
    const auto data = readPreference(profile + QStringLiteral("/prefs.js"), links);
    if (!data)
        return std::nullopt;
    auto prefs = FirefoxPrefs::parse(QByteArrayView(*data));
    for (const char* name : {"browser.download.useDownloadDir", "browser.download.folderList", "browser.download.dir"})
        if (FirefoxPrefs::isUnreadable(prefs, QLatin1String(name)))
            return std::nullopt;
    return prefs;
}

// What "browser.download.dir" says: the folder it names, unknown when that is no folder at all, else
// `otherwise`. Firefox takes only an absolute folder and falls back to its default for anything else.
Found firefoxChosenFolder(const QHash<QString, FirefoxPrefs::Value>& prefs, const Found& otherwise)
{
    const auto chosen = FirefoxPrefs::textValue(prefs, QStringLiteral("browser.download.dir"));
    if (!chosen || chosen->isEmpty() || !chosen->startsWith(u'/'))
        return otherwise;
    if (!isPlausibleFolder(*chosen))
        return kUnknown;
    return {*chosen, Source::configured};
}

// profiles.ini as Firefox's INI reader takes it: "[section]" lines, "key=value" split at the first "=", both
// trimmed, ";" and "#" lines skipped; sections in file order.
QList<std::pair<QString, QHash<QString, QString>>> iniSections(const QString& text)
{
    QList<std::pair<QString, QHash<QString, QString>>> sections;
    for (const QString& raw : splitLines(text)) {
        const QString line = trimBlanksAndTabs(raw);
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#'))
            continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            sections.append({line.mid(1, line.size() - 2), {}});
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        if (equals <= 0 || sections.isEmpty())
            continue;
        QHash<QString, QString>& keys = sections.last().second;
        const QString key = trimBlanksAndTabs(line.left(equals));
        if (!keys.contains(key))
            keys.insert(key, trimBlanksAndTabs(line.mid(equals + 1)));
    }
    return sections;
}

std::optional<QString> chromiumProfileIn(const QString& folder)
{
    const QString defaultProfile = folder + QStringLiteral("/Default");
    return exists(defaultProfile) ? std::optional<QString>(defaultProfile) : chromiumProfileURL(folder);
}

}  // namespace

QString linuxDefaultDownloadFolder(const QString& home)
{
    return UserDirs::folder(home, QStringLiteral("XDG_DOWNLOAD_DIR")).value_or(home + QStringLiteral("/Downloads"));
}

std::optional<QString> chromiumProfileURL(const QString& browserFolder)
{
    QDir dir(browserFolder);
    if (!dir.exists())
        return std::nullopt;
    QStringList profiles;
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        if (name.startsWith(QStringLiteral("Profile ")))
            profiles << name;
    }
    if (profiles.isEmpty())
        return std::nullopt;
    // Plain text order, so "Profile 10" comes before "Profile 2".
    std::sort(profiles.begin(), profiles.end());
    return browserFolder + u'/' + profiles.first();
}

Found chromiumDownloadFolder(const BrowserRule& rule, const QString& home)
{
    if (!rule.profileDirectory)
        return kUnknown;
    const QString folder = home + QStringLiteral("/Library/Application Support/") + *rule.profileDirectory;
    const std::optional<QString> profile = chromiumProfileIn(folder);
    if (!profile)
        return kUnknown;
    const auto data = readPreference(*profile + QStringLiteral("/Preferences"));
    if (!data)
        return kUnknown;
    return fromChromiumPreferences(*data, home + QStringLiteral("/Downloads"));
}

Found chromiumLinuxDownloadFolder(const BrowserRule& rule, const QString& home)
{
    for (const QString& relative : rule.linuxProfileFolders) {
        const std::optional<QString> profile = chromiumProfileIn(home + u'/' + relative);
        if (!profile)
            continue;
        if (!liesWithin(*profile, home))
            return kUnknown;
        const auto data = readPreference(*profile + QStringLiteral("/Preferences"), StoredFile::Links::refuse);
        if (!data)
            return kUnknown;
        return fromChromiumPreferences(*data, linuxDefaultDownloadFolder(home));
    }
    return kUnknown;
}

std::optional<QString> firefoxProfileURL(const QString& firefoxFolder, const std::optional<QString>& within)
{
    const auto text = readUtf8(firefoxFolder + QStringLiteral("/profiles.ini"),
                               within ? StoredFile::Links::refuse : StoredFile::Links::follow);
    if (!text)
        return std::nullopt;
    const auto sections = iniSections(*text);
    const auto acceptable = [&](const QString& path) { return exists(path) && (!within || liesWithin(path, *within)); };
    const auto resolved = [&](const QString& path) {
        return path.startsWith(u'/') ? path : firefoxFolder + u'/' + path;
    };
    // Current Firefox opens the default profile of its installation, older ones the profile marked Default=1.
    for (const auto& [name, keys] : sections)
        if (name.startsWith(QStringLiteral("Install")) && !keys.value(QStringLiteral("Default")).isEmpty())
            if (const QString path = resolved(keys.value(QStringLiteral("Default"))); acceptable(path))
                return path;
    for (const auto& [name, keys] : sections)
        if (name.startsWith(QStringLiteral("Profile")) && keys.value(QStringLiteral("Default")) == u'1' &&
            !keys.value(QStringLiteral("Path")).isEmpty())
            if (const QString path = resolved(keys.value(QStringLiteral("Path"))); acceptable(path))
                return path;
    // Else the first profile that exists, absolute paths first.
    QStringList absolute, relative;
    for (const auto& [name, keys] : sections) {
        const QString value = keys.value(QStringLiteral("Path"));
        if (name.startsWith(QStringLiteral("Profile")) && !value.isEmpty())
            (value.startsWith(u'/') ? absolute : relative) << value;
    }
    for (const QString& path : absolute + relative)
        if (acceptable(resolved(path)))
            return resolved(path);
    return std::nullopt;
}

std::optional<bool> firefoxBoolPref(const QString& name, const QString& prefs)
{
    return FirefoxPrefs::boolValue(FirefoxPrefs::parse(prefs), name);
}

std::optional<int> firefoxIntPref(const QString& name, const QString& prefs)
{
    return FirefoxPrefs::intValue(FirefoxPrefs::parse(prefs), name);
}

Found firefoxDownloadFolder(const QString& home)
{
    const QString folder = home + QStringLiteral("/Library/Application Support/Firefox");
    const auto profile = firefoxProfileURL(folder);
    if (!profile)
        return kUnknown;
    const auto prefs = readFirefoxPrefs(*profile, StoredFile::Links::follow);
    if (!prefs)
        return kUnknown;
    if (FirefoxPrefs::boolValue(*prefs, QStringLiteral("browser.download.useDownloadDir")) == false)
        return kUnknown;
    return firefoxChosenFolder(*prefs, defaultLocation(home));
}

// Firefox on Linux saves where "browser.download.folderList" says: 0 the desktop, 2 "browser.download.dir",
// anything else (1, the default) the download folder.
Found firefoxLinuxDownloadFolder(const BrowserRule& rule, const QString& home)
{
    for (const QString& relative : rule.linuxProfileFolders) {
        const QString folder = home + u'/' + relative;
        if (!exists(folder + QStringLiteral("/profiles.ini")))
            continue;
        const auto profile = firefoxProfileURL(folder, home);
        if (!profile)
            return kUnknown;
        const auto prefs = readFirefoxPrefs(*profile, StoredFile::Links::refuse);
        if (!prefs)
            return kUnknown;
        if (FirefoxPrefs::boolValue(*prefs, QStringLiteral("browser.download.useDownloadDir")) == false)
            return kUnknown;
        const Found standard{linuxDefaultDownloadFolder(home), Source::defaultLocation};
        const std::optional<int> folderList =
            FirefoxPrefs::intValue(*prefs, QStringLiteral("browser.download.folderList"));
        if (folderList == 0)
            return {
                UserDirs::folder(home, QStringLiteral("XDG_DESKTOP_DIR")).value_or(home + QStringLiteral("/Desktop")),
                Source::configured};
        if (folderList != 2)
            return standard;
        return firefoxChosenFolder(*prefs, standard);
    }
    return kUnknown;
}

Found safariDownloadFolder(const QString& home)
{
    const auto list = Plist::readFile(
        home + QStringLiteral("/Library/Containers/com.apple.Safari/Data/Library/Preferences/com.apple.Safari.plist"));
    if (!list || list->typeId() != QMetaType::QVariantMap)
        return kUnknown;
    const QVariant path = list->toMap().value(QStringLiteral("DownloadsPath"));
    if (path.typeId() != QMetaType::QString || path.toString().isEmpty())
        return kUnknown;
    return {path.toString(), Source::configured};
}

}  // namespace BrowserDownloads

BrowserDownloadStatus BrowserRule::downloadStatus(const QString& home, const MountInfo& mounts) const
{
    BrowserDownloads::Found found;
    // The macOS places first, as the preference files were always read; a home without them is read as Linux.
    switch (kind) {
    case Kind::chromium:
        found = profileDirectory && BrowserDownloads::chromiumProfileIn(
                                        home + QStringLiteral("/Library/Application Support/") + *profileDirectory)
                    ? BrowserDownloads::chromiumDownloadFolder(*this, home)
                    : BrowserDownloads::chromiumLinuxDownloadFolder(*this, home);
        break;
    case Kind::firefox:
        found = BrowserDownloads::exists(home + QStringLiteral("/Library/Application Support/Firefox/profiles.ini"))
                    ? BrowserDownloads::firefoxDownloadFolder(home)
                    : BrowserDownloads::firefoxLinuxDownloadFolder(*this, home);
        break;
    case Kind::safari: found = BrowserDownloads::safariDownloadFolder(home); break;
    }
    BrowserDownloadStatus status{found.path, found.source, false};
    if (found.path) {
        const auto volume = VolumeInfo::info(*found.path, mounts);
        status.isExternal = volume && volume->isExternal;
    }
    return status;
}

}  // namespace tarnwick
