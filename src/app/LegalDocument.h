#pragma once
#include <QList>
#include <QString>

namespace tarnwick {

class LanguageStore;

// The two legal texts the application ships, each in English and Simplified Chinese.
enum class LegalDocument { privacy, terms };

QString rawValue(LegalDocument document);
// The localisation key of the document's title.
QString titleKey(LegalDocument document);
// The file name of its texts without the language and the extension ("legal-privacy").
QString baseName(LegalDocument document);

// One non-blank line of a legal text.
struct LegalBlock {
    enum class Kind { title, heading, paragraph, bullet };
    int id = 0;  // position among the blocks, from 0
    Kind kind = Kind::paragraph;
    QString text;  // shown as it is, never as markup

    bool operator==(const LegalBlock&) const = default;
};

inline const QString kDefaultLegalRoot = QStringLiteral(":/legal");

// Line format: "# " title, "## " heading, "- " bullet, any other non-blank line a paragraph.
QList<LegalBlock> parseBlocks(const QString& text);

// The blocks of the document in the language ("zh..." reads the Chinese text, anything else the English
// one); a missing or undecodable text falls back to English, then to one "legal.unavailable" paragraph.
QList<LegalBlock> loadBlocks(LegalDocument document, const QString& language, const LanguageStore& languages,
                             const QString& root = kDefaultLegalRoot);

}  // namespace tarnwick
