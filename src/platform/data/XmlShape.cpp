/*
 * Scans the text once from '<' to '<' and returns the first limit broken, or no value. Comments,
 * CDATA and processing instructions are jumped over, end tags lower the depth, and start tags are
 * read to their '>' to count attributes before the depth is raised.
 */
#include "platform/data/XmlShape.h"

#include <algorithm>
#include <cstring>

namespace tarnwick::XmlShape {

std::optional<Problem> check(const QByteArray& document)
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
        // Must follow the comment and CDATA tests, as whatever else starts with "<!" counts as a
        // document type.
        if (rest.startsWith("<!"))
            return Problem::documentType;
        if (rest.startsWith("</")) {
            // Held at 0, or stray end tags would drive the depth negative and let later nesting
            // pass the limit.
            depth = std::max(0, depth - 1);
            i = skipTo(">", i + 2);
            continue;
        }
        int attributes = 0;
        char quote = 0;
        qsizetype k = i + 1;
        for (; k < n; ++k) {
            const char c = d[k];
            // Only the same quote ends a value: a="x>y='1'" counts one attribute, and its inner
            // '>' does not end the tag.
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=') {
                if (++attributes > maxAttributesPerElement)
                    return Problem::tooManyAttributes;
            } else if (c == '>') {
                break;
            }
        }
        if (k >= n)
            return std::nullopt;
        if (d[k - 1] != '/' && ++depth > maxDepth)
            return Problem::tooDeep;
        i = k + 1;
    }
    return std::nullopt;
}

}  // namespace tarnwick::XmlShape
