#include "relocation/BrowserDownloadStatus.h"

#include "platform/Plist.h"
#include "platform/StoredFile.h"
#include "relocation/RelocationCatalog.h"
#include "relocation/VolumeInfo.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>

#include <algorithm>
#include <sys/stat.h>

namespace tarnwick {

using Source = BrowserDownloadStatus::Source;

QString sourceName(Source source) {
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

Found defaultLocation(const QString& home) { return {home + QStringLiteral("/Downloads"), Source::defaultLocation}; }

bool exists(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

std::optional<QByteArray> readPreference(const QString& path) {
    auto data = StoredFile::read(path, maxPreferenceBytes);
    if (!data) return std::nullopt;
    return std::move(*data);
}

// Strict UTF-8: a file that does not decode is unreadable, not guessed at.
std::optional<QString> readUtf8(const QString& path) {
    const auto data = readPreference(path);
    if (!data) return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(*data);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// Lines end at any newline character, CR LF counting as one.
QStringList splitLines(const QString& text) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'\n' || c == u'\r' || c == u'\v' || c == u'\f' || c == 0x85 || c == 0x2028 || c == 0x2029) {
            lines << text.mid(start, i - start);
            if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            start = i + 1;
        }
    }
    lines << text.mid(start);
    return lines;
}

QString trimBlanksAndTabs(QString text) {
    qsizetype start = 0, end = text.size();
    while (start < end && (text[start] == u' ' || text[start] == u'\t')) ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
    return text.mid(start, end - start);
}

}  // namespace

std::optional<QString> chromiumProfileURL(const QString& browserFolder) {
    QDir dir(browserFolder);
    if (!dir.exists()) return std::nullopt;
    QStringList profiles;
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        if (name.startsWith(QStringLiteral("Profile "))) profiles << name;
    }
    if (profiles.isEmpty()) return std::nullopt;
    // Plain text order, so "Profile 10" comes before "Profile 2".
    std::sort(profiles.begin(), profiles.end());
    return browserFolder + u'/' + profiles.first();
}

Found chromiumDownloadFolder(const BrowserRule& rule, const QString& home) {
    if (!rule.profileDirectory) return kUnknown;
    const QString folder = home + QStringLiteral("/Library/Application Support/") + *rule.profileDirectory;
    const QString defaultProfile = folder + QStringLiteral("/Default");
    const std::optional<QString> profile = exists(defaultProfile) ? defaultProfile : chromiumProfileURL(folder);
    if (!profile) return kUnknown;
    const auto data = readPreference(*profile + QStringLiteral("/Preferences"));
    if (!data) return kUnknown;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(*data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return kUnknown;
    const QJsonValue download = document.object().value(QStringLiteral("download"));
    if (!download.isObject()) return kUnknown;
    const QJsonObject settings = download.toObject();
    const QJsonValue directory = settings.value(QStringLiteral("default_directory"));
    if (directory.isString() && !directory.toString().isEmpty()) return {directory.toString(), Source::configured};
    const QJsonValue prompt = settings.value(QStringLiteral("prompt_for_download"));
    if (prompt.isBool() && prompt.toBool()) return kUnknown;
    return defaultLocation(home);
}

std::optional<QString> firefoxProfileURL(const QString& firefoxFolder) {
    const auto text = readUtf8(firefoxFolder + QStringLiteral("/profiles.ini"));
    if (!text) return std::nullopt;
    QString section;
    QStringList absolute, relative;
    for (const QString& raw : splitLines(*text)) {
        const QString line = trimBlanksAndTabs(raw);
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            section = line.mid(1, line.size() - 2);
            continue;
        }
        if (!section.startsWith(QStringLiteral("Profile"))) continue;
        const QStringList parts = line.split(u'=');
        if (parts.size() != 2 || trimBlanksAndTabs(parts[0]) != QStringLiteral("Path")) continue;
        const QString value = trimBlanksAndTabs(parts[1]);
        (value.startsWith(u'/') ? absolute : relative) << value;
    }
    for (const QString& path : absolute) {
        if (exists(path)) return path;
    }
    for (const QString& path : relative) {
        const QString full = firefoxFolder + u'/' + path;
        if (exists(full)) return full;
    }
    return std::nullopt;
}

std::optional<bool> firefoxBoolPref(const QString& name, const QString& prefs) {
    const QString opening = QStringLiteral("user_pref(\"") + name + QStringLiteral("\", ");
    const qsizetype at = prefs.indexOf(opening);
    if (at < 0) return std::nullopt;
    const qsizetype from = at + opening.size();
    const qsizetype close = prefs.indexOf(QStringLiteral(");"), from);
    if (close < 0) return std::nullopt;
    return prefs.mid(from, close - from).trimmed() == QStringLiteral("true");
}

Found firefoxDownloadFolder(const QString& home) {
    const QString folder = home + QStringLiteral("/Library/Application Support/Firefox");
    const auto profile = firefoxProfileURL(folder);
    if (!profile) return kUnknown;
    const auto prefs = readUtf8(*profile + QStringLiteral("/prefs.js"));
    if (!prefs) return kUnknown;
    if (firefoxBoolPref(QStringLiteral("browser.download.useDownloadDir"), *prefs) == false) return kUnknown;
    const QString opening = QStringLiteral("user_pref(\"browser.download.dir\", \"");
    const qsizetype at = prefs->indexOf(opening);
    if (at >= 0) {
        const qsizetype from = at + opening.size();
        const qsizetype close = prefs->indexOf(QStringLiteral("\");"), from);
        if (close > from) return {prefs->mid(from, close - from), Source::configured};
    }
    return defaultLocation(home);
}

Found safariDownloadFolder(const QString& home) {
    const auto list = Plist::readFile(
        home + QStringLiteral("/Library/Containers/com.apple.Safari/Data/Library/Preferences/com.apple.Safari.plist"));
    if (!list || list->typeId() != QMetaType::QVariantMap) return kUnknown;
    const QVariant path = list->toMap().value(QStringLiteral("DownloadsPath"));
    if (path.typeId() != QMetaType::QString || path.toString().isEmpty()) return kUnknown;
    return {path.toString(), Source::configured};
}

}  // namespace BrowserDownloads

BrowserDownloadStatus BrowserRule::downloadStatus(const QString& home, const MountInfo& mounts) const {
    BrowserDownloads::Found found;
    switch (kind) {
    case Kind::chromium: found = BrowserDownloads::chromiumDownloadFolder(*this, home); break;
    case Kind::firefox: found = BrowserDownloads::firefoxDownloadFolder(home); break;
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
