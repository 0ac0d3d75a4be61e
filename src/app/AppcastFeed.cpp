#include "app/AppcastFeed.h"

#include "core/CompareVersions.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace tarnwick::Appcast {

bool isVersion(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,3}$"));
    return pattern.match(text).hasMatch();
}

namespace {

std::optional<AppcastItem> readItem(QXmlStreamReader& xml)
{
    AppcastItem item;
    QString linkText;
    while (xml.readNextStartElement()) {
        const bool ours = xml.namespaceUri() == xmlNamespace;
        const bool plain = xml.namespaceUri().isEmpty();
        const QStringView name = xml.name();
        if (ours && name == u"version")
            item.version = xml.readElementText().trimmed();
        else if (ours && name == u"shortVersion")
            item.shortVersion = xml.readElementText().trimmed();
        else if (plain && name == u"link")
            linkText = xml.readElementText().trimmed();
        else
            xml.skipCurrentElement();
    }
    if (xml.hasError() || !isVersion(item.version))
        return std::nullopt;
    const QUrl link(linkText, QUrl::StrictMode);
    if (!link.isValid() || link.scheme() != u"https" || link.host().isEmpty())
        return std::nullopt;
    item.link = link;
    if (item.shortVersion.isEmpty())
        item.shortVersion = item.version;
    return item;
}

}  // namespace

std::expected<QList<AppcastItem>, QString> parse(const QByteArray& document)
{
    QXmlStreamReader xml(document);
    QList<AppcastItem> items;
    bool sawRss = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // Entity declarations could blow up or reach outside the document; a feed never needs them.
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
            return std::unexpected(QStringLiteral("the feed declares a document type"));
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (!sawRss) {
            if (xml.name() != u"rss" || !xml.namespaceUri().isEmpty())
                return std::unexpected(QStringLiteral("the feed is not RSS"));
            sawRss = true;
        } else if (xml.name() == u"item" && xml.namespaceUri().isEmpty()) {
            if (auto item = readItem(xml))
                items.append(*item);
        }
    }
    if (xml.hasError())
        return std::unexpected(QStringLiteral("the feed is not well-formed XML: %1").arg(xml.errorString()));
    if (!sawRss)
        return std::unexpected(QStringLiteral("the feed is empty"));
    return items;
}

std::optional<AppcastItem> newestNewer(const QList<AppcastItem>& items, const QString& currentVersion)
{
    std::optional<AppcastItem> best;
    for (const AppcastItem& item : items) {
        if (compareVersions(item.version, currentVersion) != 1)
            continue;
        if (!best || compareVersions(item.version, best->version) == 1)
            best = item;
    }
    return best;
}

}  // namespace tarnwick::Appcast
