#include "app/LegalDocument.h"

#include "core/LanguageStore.h"

#include <QFile>
#include <QStringDecoder>

#include <optional>

namespace tarnwick {

QString rawValue(LegalDocument document)
{
    return document == LegalDocument::privacy ? QStringLiteral("privacy") : QStringLiteral("terms");
}

QString titleKey(LegalDocument document)
{
    return QStringLiteral("legal.") + rawValue(document);
}

QString baseName(LegalDocument document)
{
    return QStringLiteral("legal-") + rawValue(document);
}

namespace {

// Horizontal space only: the tab and the space separators; line breaks (U+2028 included) stay.
bool isHorizontalSpace(QChar c)
{
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QStringView trimmedHorizontally(QStringView line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && isHorizontalSpace(line[begin]))
        ++begin;
    while (end > begin && isHorizontalSpace(line[end - 1]))
        --end;
    return line.sliced(begin, end - begin);
}

std::optional<QString> readUtf8(const QString& path)
{
    QFile file(path);
    // The texts are a few kilobytes; anything far larger is not one of them.
    constexpr qint64 maxSize = 16 << 20;
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxSize)
        return std::nullopt;
    const QByteArray bytes = file.read(maxSize + 1);
    if (bytes.size() > maxSize)
        return std::nullopt;
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

}  // namespace

QList<LegalBlock> parseBlocks(const QString& text)
{
    QList<LegalBlock> blocks;
    for (QStringView line : QStringView(text).split(u'\n')) {
        if (line.endsWith(u'\r'))  // texts saved with CRLF endings
            line.chop(1);
        const QStringView trimmed = trimmedHorizontally(line);
        if (trimmed.isEmpty())
            continue;
        LegalBlock block;
        block.id = int(blocks.size());
        if (trimmed.startsWith(u"## ")) {
            block.kind = LegalBlock::Kind::heading;
            block.text = trimmed.sliced(3).toString();
        } else if (trimmed.startsWith(u"# ")) {
            block.kind = LegalBlock::Kind::title;
            block.text = trimmed.sliced(2).toString();
        } else if (trimmed.startsWith(u"- ")) {
            block.kind = LegalBlock::Kind::bullet;
            block.text = trimmed.sliced(2).toString();
        } else {
            block.kind = LegalBlock::Kind::paragraph;
            block.text = trimmed.toString();
        }
        blocks.append(std::move(block));
    }
    return blocks;
}

QList<LegalBlock> loadBlocks(LegalDocument document, const QString& language, const LanguageStore& languages,
                             const QString& root)
{
    const QString preferred = language.startsWith(u"zh") ? QStringLiteral("zh-Hans") : QStringLiteral("en");
    QStringList candidates = {preferred};
    if (preferred != u"en")
        candidates.append(QStringLiteral("en"));
    for (const QString& resourceLanguage : candidates) {
        const QString path = root + u'/' + baseName(document) + u'-' + resourceLanguage + QStringLiteral(".txt");
        if (const std::optional<QString> text = readUtf8(path))
            return parseBlocks(*text);
    }
    return {LegalBlock{0, LegalBlock::Kind::paragraph, languages.bundle().text(QStringLiteral("legal.unavailable"))}};
}

}  // namespace tarnwick
