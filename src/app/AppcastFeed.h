#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include "platform/data/XmlShape.h"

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
// The version text shown to the user: 1 to 64 ASCII letters, digits, dots and hyphens.
bool isShownVersion(const QString& text);

// Beyond these a feed is refused before the XML reader sees it (see XmlShape).
inline constexpr int maxAttributesPerElement = XmlShape::maxAttributesPerElement;
inline constexpr int maxDepth = XmlShape::maxDepth;

// Reads an RSS 2.0 feed fetched from `feed`. A document that is not well-formed, carries a DOCTYPE, is
// not RSS or is shaped beyond the bounds above fails as a whole. An item is skipped unless it has a
// usable version, a shown version (when given) of the form above, and a link to https on the feed's own
// host and port without user information.
std::expected<QList<AppcastItem>, QString> parse(const QByteArray& document, const QUrl& feed);

// The item with the highest version above `currentVersion`, if any.
std::optional<AppcastItem> newestNewer(const QList<AppcastItem>& items, const QString& currentVersion);

}  // namespace Appcast

}  // namespace tarnwick
