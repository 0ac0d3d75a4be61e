#include "app/AppcastFeed.h"

#include "core/CompareVersions.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>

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

// One linear pass over the markup: attributes per start tag (every '=' outside quotes, namespace
// declarations included) and the nesting of elements. Comments, CDATA sections and processing
// instructions are stepped over as the XML reader reads them; whatever is malformed is left to it.
std::optional<QString> shapeError(const QByteArray& document)
{
    const qsizetype n = document.size();
    const char* d = document.constData();
    int depth = 0;
    const auto skipTo = [&document](const char* marker, qsizetype from) {
        const qsizetype at = document.indexOf(marker, from);
        return at < 0 ? document.size() : at + qsizetype(std::strlen(marker));
    };
    for (qsizetype i = document.indexOf('<'); i >= 0 && i < n; i = document.indexOf('<', i)) {
        const QByteArrayView rest(d + i, n - i);
        if (rest.startsWith("<!--")) {
            i = skipTo("-->", i + 4);
            continue;
        }
        if (rest.startsWith("<![CDATA[")) {
            i = skipTo("]]>", i + 9);
            continue;
        }
        if (rest.startsWith("<?")) {
            i = skipTo("?>", i + 2);
            continue;
        }
        if (rest.startsWith("<!"))
            return kDocumentType;
        if (rest.startsWith("</")) {
            depth = std::max(0, depth - 1);
            i = skipTo(">", i + 2);
            continue;
        }
        int attributes = 0;
        char quote = 0;
        qsizetype k = i + 1;
        for (; k < n; ++k) {
            const char c = d[k];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=') {
                if (++attributes > maxAttributesPerElement)
                    return QStringLiteral("an element of the feed has more than %1 attributes")
                        .arg(maxAttributesPerElement);
            } else if (c == '>') {
                break;
            }
        }
        if (k >= n)
            return std::nullopt;
        if (d[k - 1] != '/' && ++depth > maxDepth)
            return QStringLiteral("the feed nests elements more than %1 deep").arg(maxDepth);
        i = k + 1;
    }
    return std::nullopt;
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
