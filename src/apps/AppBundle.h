#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace tarnwick {

// One ".app" bundle as the uninstaller reads it: "Contents/Info.plist" (XML or binary), the
// localizations in "Contents/Resources" and their "InfoPlist.strings". Every file is opened below
// the bundle's own descriptor without following links, and read only when it is a small regular file.
class AppBundle {
public:
    // None when the path is not a folder; a link is not followed. A folder without a readable
    // information dictionary is still a bundle, with an empty dictionary.
    static std::optional<AppBundle> open(const QString& path);

    const QString& path() const { return path_; }
    const QVariantMap& info() const { return info_; }

    // The value of a key of the information dictionary when it is text.
    std::optional<QString> text(const QString& key) const;
    std::optional<QString> identifier() const { return text(QStringLiteral("CFBundleIdentifier")); }

    // A key naming a file inside the bundle ("CFBundleExecutable", "CFBundleIconFile"): only a plain
    // name counts (no "/", not "." or ".."); anything else is treated as missing.
    std::optional<QString> plainName(const QString& key) const;

    // A file of "Contents/Resources" named by a plain name, when it is a regular file of at most `maxBytes`.
    std::optional<QByteArray> resource(const QString& name, qint64 maxBytes) const;

    // Names of the "*.lproj" folders of "Contents/Resources" without the extension, "Base" left
    // out, in byte order.
    QStringList localizations() const;

    // "InfoPlist.strings" of one localization as a dictionary: a property list (XML or binary), or
    // the old-style strings form. None when missing, too large or unreadable.
    std::optional<QVariantMap> infoPlistStrings(const QString& localization) const;

    // Access time of "Contents/MacOS/<CFBundleExecutable>" when its file system records access
    // times; none on a noatime mount or when the executable is missing.
    std::optional<QDateTime> executableAccessTime() const;

private:
    QString path_;
    QVariantMap info_;
};

namespace AppBundleRules {

// Which of the bundle's localizations serves one interface language, first hit wins: the same code
// (ignoring case, "_" taken as "-"), then the same language and script, then the same language,
// then the development region, then "en", then the first. Empty only when there are none.
QString preferredLocalization(const QStringList& localizations, const QString& language,
                              const QString& developmentRegion);

// The old-style strings form ("key" = "value"; with comments and escapes), as UTF-8 or as UTF-16
// with a byte-order mark. None when the text is not valid in that encoding or not well formed.
std::optional<QVariantMap> parseStrings(const QByteArray& bytes);

}  // namespace AppBundleRules

}  // namespace tarnwick
