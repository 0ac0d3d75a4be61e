#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <expected>
#include <optional>

namespace tarnwick {

// One release offered by the update feed.
struct AppcastItem {
    QString version;       // dotted numbers, compared with this build's version
    QString shortVersion;  // shown to the user; the version when the feed gives none
    QUrl link;             // the release page, https only
    bool operator==(const AppcastItem&) const = default;
};

namespace Appcast {

inline const QString xmlNamespace = QStringLiteral("urn:tarnwick:appcast:1");

// 1 to 4 parts of at most 9 digits each, separated by single dots.
bool isVersion(const QString& text);

// Reads an RSS 2.0 feed. A document that is not well-formed, carries a DOCTYPE or is not RSS fails as a
// whole; an item without a usable version or an https link is skipped.
std::expected<QList<AppcastItem>, QString> parse(const QByteArray& document);

// The item with the highest version above `currentVersion`, if any.
std::optional<AppcastItem> newestNewer(const QList<AppcastItem>& items, const QString& currentVersion);

}  // namespace Appcast

}  // namespace tarnwick
