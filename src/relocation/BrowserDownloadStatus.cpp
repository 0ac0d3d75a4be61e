#include "relocation/BrowserDownloadStatus.h"

#include "platform/Plist.h"
#include "platform/StoredFile.h"
#include "platform/UserDirs.h"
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
        return {directory.toString(), Source::configured};
    }
    const QJsonValue prompt = settings.value(QStringLiteral("prompt_for_download"));
    if (prompt.isBool() && prompt.toBool())
        return kUnknown;
    return {defaultFolder, Source::defaultLocation};
}

// The text between a pref's opening (its name, a comma and one blank, and for a text value its opening quote)
// and the first closing after it (`);`, for a text `");`); none when either is missing.
std::optional<QString> firefoxPrefValue(const QString& name, const QString& prefs, bool text)
{
    const QString opening =
        QStringLiteral("user_pref(\"") + name + QStringLiteral("\", ") + (text ? QStringLiteral("\"") : QString());
    const qsizetype at = prefs.indexOf(opening);
    if (at < 0)
        return std::nullopt;
    const qsizetype from = at + opening.size();
    const qsizetype close = prefs.indexOf(text ? QStringLiteral("\");") : QStringLiteral(");"), from);
    if (close < 0)
        return std::nullopt;
    return prefs.mid(from, close - from);
}

std::optional<QString> firefoxStringPref(const QString& name, const QString& prefs)
{
    return firefoxPrefValue(name, prefs, true);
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
    QString section;
    QStringList absolute, relative;
    for (const QString& raw : splitLines(*text)) {
        const QString line = trimBlanksAndTabs(raw);
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            section = line.mid(1, line.size() - 2);
            continue;
        }
        if (!section.startsWith(QStringLiteral("Profile")))
            continue;
        const QStringList parts = line.split(u'=');
        if (parts.size() != 2 || trimBlanksAndTabs(parts[0]) != QStringLiteral("Path"))
            continue;
        const QString value = trimBlanksAndTabs(parts[1]);
        (value.startsWith(u'/') ? absolute : relative) << value;
    }
    const auto acceptable = [&](const QString& path) { return exists(path) && (!within || liesWithin(path, *within)); };
    for (const QString& path : absolute) {
        if (acceptable(path))
            return path;
    }
    for (const QString& path : relative) {
        const QString full = firefoxFolder + u'/' + path;
        if (acceptable(full))
            return full;
    }
    return std::nullopt;
}

std::optional<bool> firefoxBoolPref(const QString& name, const QString& prefs)
{
    const auto value = firefoxPrefValue(name, prefs, false);
    if (!value)
        return std::nullopt;
    return value->trimmed() == QStringLiteral("true");
}

std::optional<int> firefoxIntPref(const QString& name, const QString& prefs)
{
    const auto value = firefoxPrefValue(name, prefs, false);
    if (!value)
        return std::nullopt;
    bool ok = false;
    const int number = value->trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}

Found firefoxDownloadFolder(const QString& home)
{
    const QString folder = home + QStringLiteral("/Library/Application Support/Firefox");
    const auto profile = firefoxProfileURL(folder);
    if (!profile)
        return kUnknown;
    const auto prefs = readUtf8(*profile + QStringLiteral("/prefs.js"));
    if (!prefs)
        return kUnknown;
    if (firefoxBoolPref(QStringLiteral("browser.download.useDownloadDir"), *prefs) == false)
        return kUnknown;
    const auto named = firefoxStringPref(QStringLiteral("browser.download.dir"), *prefs);
    if (named && !named->isEmpty()) {
        if (!isPlausibleFolder(*named))
            return kUnknown;
        return {*named, Source::configured};
    }
    return defaultLocation(home);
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
        const auto prefs = readUtf8(*profile + QStringLiteral("/prefs.js"), StoredFile::Links::refuse);
        if (!prefs)
            return kUnknown;
        if (firefoxBoolPref(QStringLiteral("browser.download.useDownloadDir"), *prefs) == false)
            return kUnknown;
        const Found standard{linuxDefaultDownloadFolder(home), Source::defaultLocation};
        const std::optional<int> folderList = firefoxIntPref(QStringLiteral("browser.download.folderList"), *prefs);
        if (folderList == 0)
            return {
                UserDirs::folder(home, QStringLiteral("XDG_DESKTOP_DIR")).value_or(home + QStringLiteral("/Desktop")),
                Source::configured};
        if (folderList != 2)
            return standard;
        const auto chosen = firefoxStringPref(QStringLiteral("browser.download.dir"), *prefs);
        if (!chosen || chosen->isEmpty())
            return standard;
        if (!isPlausibleFolder(*chosen))
            return kUnknown;
        return {*chosen, Source::configured};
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
