#pragma once
#include <QByteArray>

#include <optional>

namespace tarnwick::XmlShape {

// Beyond these a document is refused before the XML reader sees it: the reader compares each attribute of an
// element with all before it, and looks a prefix up through every namespace declaration in scope, so a few
// hundred thousand of either take it minutes. The documents we read (the update feed, app metainfo) need a
// handful.
inline constexpr int maxAttributesPerElement = 32;
inline constexpr int maxDepth = 32;

enum class Problem {
    documentType,       // a DOCTYPE (entity declarations could blow up or reach outside the document)
    tooManyAttributes,  // an element with more than maxAttributesPerElement
    tooDeep,            // elements nested more than maxDepth
};

// One linear pass over the markup: attributes per start tag (every '=' outside quotes, namespace declarations
// included) and the nesting of elements. Comments, CDATA sections and processing instructions are stepped over
// as the XML reader reads them; whatever is malformed is left to it.
std::optional<Problem> check(const QByteArray& document);

}  // namespace tarnwick::XmlShape
