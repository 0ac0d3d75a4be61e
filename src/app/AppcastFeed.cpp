#include "app/AppcastFeed.h"

#include "core/CompareVersions.h"
#include "platform/data/XmlShape.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace tarnwick::Appcast {

bool isVersion(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,3}$"));
    return pattern.match(text).hasMatch();
}

bool isShownVersion(const QString& text)
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-Za-z.\\-]{1,64}")));
    return pattern.match(text).hasMatch();
}

namespace {

const QString kDocumentType = QStringLiteral("the feed declares a document type");

std::optional<QString> shapeError(const QByteArray& document)
{
    const auto problem = XmlShape::check(document);
    if (!problem)
        return std::nullopt;
    switch (*problem) {
    case XmlShape::Problem::documentType: return kDocumentType;
    case XmlShape::Problem::tooManyAttributes:
        return QStringLiteral("an element of the feed has more than %1 attributes").arg(maxAttributesPerElement);
    case XmlShape::Problem::tooDeep: return QStringLiteral("the feed nests elements more than %1 deep").arg(maxDepth);
    }
    return kDocumentType;
}

bool isOwnHostLink(const QUrl& link, const QUrl& feed)
{
    return link.isValid() && link.scheme() == u"https" && !link.host().isEmpty() && link.userInfo().isEmpty() &&
           link.host(QUrl::FullyEncoded) == feed.host(QUrl::FullyEncoded) && link.port(443) == feed.port(443);
}

std::optional<AppcastItem> readItem(QXmlStreamReader& xml, const QUrl& feed)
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
    if (item.shortVersion.isEmpty())
        item.shortVersion = item.version;
    if (!isShownVersion(item.shortVersion))
        return std::nullopt;
    const QUrl link(linkText, QUrl::StrictMode);
    if (!isOwnHostLink(link, feed))
        return std::nullopt;
    item.link = link;
    return item;
}

}  // namespace

std::expected<QList<AppcastItem>, QString> parse(const QByteArray& document, const QUrl& feed)
{
    if (const auto error = shapeError(document))
        return std::unexpected(*error);
    QXmlStreamReader xml(document);
    QList<AppcastItem> items;
    bool sawRss = false;
    while (!xml.atEnd()) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // Entity declarations could blow up or reach outside the document; a feed never needs them.
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference)
            return std::unexpected(kDocumentType);
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (!sawRss) {
            if (xml.name() != u"rss" || !xml.namespaceUri().isEmpty())
                return std::unexpected(QStringLiteral("the feed is not RSS"));
            sawRss = true;
        } else if (xml.name() == u"item" && xml.namespaceUri().isEmpty()) {
            if (auto item = readItem(xml, feed))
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
