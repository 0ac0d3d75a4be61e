#include "platform/data/Plist.h"

#include "platform/fs/StoredFile.h"

#include <QDateTime>

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tarnwick::Plist {
namespace {

// Property-list dates count seconds from 2001-01-01 UTC.
constexpr qint64 kReferenceDateUnix = 978307200;

// What libplist may be given to do in quadratic steps (see xmlWithinLimits): about a quarter of a second
// each on a current machine. An ordinary list uses a tiny fraction: a 100 KB text with a thousand
// references, a dictionary of a few hundred keys.
constexpr quint64 maxEntityWork = quint64(1) << 34;
constexpr quint64 maxKeyWork = quint64(1) << 32;

// ---- structure checks, run before libplist sees the bytes (its parsers recurse without limit, and its
// binary parser copies an object once per reference) ----

quint64 readBigEndian(const uchar* p, int size)
{
    quint64 v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Walks the object graph of a "bplist00" file from its top object with an explicit stack, counting every
// reach of an object, so shared or looping references cost what libplist would make of them.
bool binaryWithinLimits(const QByteArray& bytes)
{
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    const quint64 size = quint64(bytes.size());
    if (size < 8 + 32)
        return false;
    const uchar* trailer = data + size - 32;
    const int offsetSize = trailer[6];
    const int refSize = trailer[7];
    const quint64 objectCount = readBigEndian(trailer + 8, 8);
    const quint64 topObject = readBigEndian(trailer + 16, 8);
    const quint64 tableOffset = readBigEndian(trailer + 24, 8);
    const quint64 objectsEnd = size - 32;
    if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8)
        return false;
    if (objectCount == 0 || topObject >= objectCount || tableOffset < 8 || tableOffset > objectsEnd)
        return false;
    if (objectCount > (objectsEnd - tableOffset) / quint64(offsetSize))
        return false;

    // The object's offset, or 0 when it lies outside the object area.
    const auto offsetOf = [&](quint64 ref) -> quint64 {
        const quint64 offset = readBigEndian(data + tableOffset + ref * quint64(offsetSize), offsetSize);
        return offset >= 8 && offset < tableOffset ? offset : 0;
    };

    struct Reach {
        quint64 ref;
        int depth;
    };
    std::vector<Reach> stack{{topObject, 1}};
    std::vector<bool> stringChecked(objectCount, false);
    qint64 nodes = 1;
    while (!stack.empty()) {
        const Reach reach = stack.back();
        stack.pop_back();
        quint64 at = offsetOf(reach.ref);
        if (at == 0)
            return false;
        const int type = data[at] >> 4;
        const bool isArray = type == 0xA || type == 0xC;
        const bool isString = type == 0x5 || type == 0x6;
        if (!isArray && type != 0xD && !isString)
            continue;  // a leaf: counted when it was reached
        if (isString && stringChecked[reach.ref])
            continue;
        quint64 count = data[at] & 0x0F;
        ++at;
        if (count == 0x0F) {
            // The count follows as an integer object of 1, 2, 4 or 8 bytes.
            if (at >= tableOffset || (data[at] >> 4) != 0x1)
                return false;
            const int width = 1 << (data[at] & 0x0F);
            if (width > 8 || at + 1 + quint64(width) > tableOffset)
                return false;
            count = readBigEndian(data + at + 1, width);
            at += 1 + quint64(width);
        }
        if (isString) {
            // libplist aborts the whole process on a string or key holding a NUL; such a list is refused.
            // Each string is looked at once however often it is referred to.
            stringChecked[reach.ref] = true;
            const quint64 unit = type == 0x6 ? 2 : 1;
            if (count > (tableOffset - at) / unit)
                return false;
            for (quint64 k = 0; k < count; ++k) {
                const uchar* c = data + at + k * unit;
                if (c[0] == 0 && (unit == 1 || c[1] == 0))
                    return false;
            }
            continue;
        }
        const quint64 refs = isArray ? count : count * 2;
        if (count > objectsEnd || refs > (tableOffset - at) / quint64(refSize))
            return false;
        if (refs == 0)
            continue;
        if (reach.depth + 1 > maxDepth)
            return false;
        if (refs > quint64(maxNodes - nodes))
            return false;
        nodes += qint64(refs);
        for (quint64 i = 0; i < refs; ++i) {
            const quint64 child = readBigEndian(data + at + i * quint64(refSize), refSize);
            if (child >= objectCount)
                return false;
            stack.push_back({child, reach.depth + 1});
        }
    }
    return true;
}

// One linear pass over the XML text counting elements and their nesting. Each markup item ends at its
// first '>', and anything a parser could read another way (a '<' inside a comment, declaration or
// processing instruction, an internal DTD subset, a quote left open before the '>') is refused, so no
// reading of the text can nest deeper than counted here. The outermost <plist> wrapper is no value.
//
// The same pass prices the two things libplist does in quadratic time: each entity reference in a text
// moves the rest of that text, and each key of a dictionary is compared with the keys before it. A text
// of n bytes with e references costs e * n; a dictionary of k keys costs k * k. Beyond a budget that
// libplist works through in a fraction of a second the list is refused before it is parsed.
bool xmlWithinLimits(const QByteArray& bytes)
{
    // libplist aborts the whole process on a string or key holding a NUL, raw or as a character
    // reference; XML allows neither, so such a text is refused before it is parsed.
    if (bytes.contains('\0'))
        return false;
    for (qsizetype ref = bytes.indexOf("&#"); ref >= 0; ref = bytes.indexOf("&#", ref + 2)) {
        qsizetype k = ref + 2;
        const bool hex = k < bytes.size() && (bytes[k] == 'x' || bytes[k] == 'X');
        if (hex)
            ++k;
        const qsizetype digits = k;
        while (k < bytes.size() && bytes[k] == '0')
            ++k;
        if (k > digits && k < bytes.size() && bytes[k] == ';')
            return false;
    }
    int depth = 0;
    qint64 nodes = 0;
    int allowance = 0;  // 1 once the outermost element is the wrapper
    bool seenElement = false;

    struct Open {
        bool dict;
        qint64 keys;
    };
    std::vector<Open> open;
    quint64 keyWork = 0;
    const auto closeDict = [&keyWork](const Open& element) {
        if (element.dict)
            keyWork += quint64(element.keys) * quint64(element.keys);
    };
    quint64 entityWork = 0;
    qsizetype textStart = 0;  // where the text since the last element tag begins
    qint64 references = 0;    // '&' in it; one in a comment or CDATA section is counted too, to be safe
    // False once the text so far is already beyond the budget, so a huge text is refused where it is met.
    const auto countReferences = [&](qsizetype from, qsizetype to) {
        references += std::count(bytes.constData() + from, bytes.constData() + to, '&');
        return entityWork + quint64(references) * quint64(to - textStart) <= maxEntityWork;
    };

    qsizetype afterMarkup = 0;  // where the text after the last markup item begins
    qsizetype i = bytes.indexOf('<');
    while (i >= 0) {
        if (!countReferences(afterMarkup, i))
            return false;
        const qsizetype end = bytes.indexOf('>', i + 1);
        if (end < 0)
            return false;
        const QByteArrayView tag(bytes.constData() + i + 1, end - i - 1);
        const qsizetype at = i;
        afterMarkup = end + 1;
        i = bytes.indexOf('<', end + 1);
        if (tag.contains('<'))
            return false;
        if (tag.startsWith("!--")) {
            if (tag.size() < 5 || !tag.endsWith("--"))
                return false;
            if (!countReferences(at + 1, end))
                return false;
            continue;
        }
        if (tag.startsWith("![CDATA[")) {
            if (!tag.endsWith("]]"))
                return false;
            if (!countReferences(at + 1, end))
                return false;
            continue;
        }
        if (tag.startsWith('!')) {
            if (tag.contains('['))
                return false;
            continue;
        }
        if (tag.startsWith('?')) {
            if (!tag.endsWith('?'))
                return false;
            continue;
        }
        if (std::count(tag.begin(), tag.end(), '"') % 2 != 0 || std::count(tag.begin(), tag.end(), '\'') % 2 != 0)
            return false;

        // An element tag ends the text before it.
        entityWork += quint64(references) * quint64(at - textStart);
        if (entityWork > maxEntityWork)
            return false;
        references = 0;
        textStart = end + 1;

        if (tag.startsWith('/')) {
            depth = std::max(0, depth - 1);
            if (!open.empty()) {
                closeDict(open.back());
                open.pop_back();
            }
            if (keyWork > maxKeyWork)
                return false;
            continue;
        }
        qsizetype nameEnd = 0;
        while (nameEnd < tag.size() && tag[nameEnd] != '/' && !std::isspace(uchar(tag[nameEnd])))
            ++nameEnd;
        const QByteArrayView name = tag.first(nameEnd);
        if (!seenElement) {
            seenElement = true;
            if (name == "plist")
                allowance = 1;
        }
        if (++nodes > maxNodes + allowance || depth + 1 > maxDepth + allowance)
            return false;
        if (name == "key" && !open.empty() && open.back().dict) {
            const qint64 keys = ++open.back().keys;
            if (keyWork + quint64(keys) * quint64(keys) > maxKeyWork)
                return false;
        }
        if (!tag.endsWith('/')) {
            ++depth;
            open.push_back({name == "dict", 0});
        }
    }
    // Dictionaries left open were filled all the same before the parser gave up.
    for (const Open& element : open)
        closeDict(element);
    return countReferences(afterMarkup, bytes.size()) && keyWork <= maxKeyWork;
}

// ---- conversion ----

// libplist 2.2 hands dates out as 32-bit seconds (anything after 2069 wraps), but keeps 64 bits inside and
// writes them in full as the 8-byte real of a one-object binary list.
std::optional<qint64> dateMsecs(plist_t node)
{
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &raw, &length);
    std::unique_ptr<char, void (*)(char*)> guard(raw, plist_to_bin_free);
    const auto* bin = reinterpret_cast<const uchar*>(raw);
    if (!bin || length < 17 || std::memcmp(bin, "bplist00", 8) != 0 || bin[8] != 0x33)
        return std::nullopt;
    const quint64 bits = readBigEndian(bin + 9, 8);
    double seconds = 0;
    std::memcpy(&seconds, &bits, sizeof seconds);
    // QDateTime's range is far wider; this keeps the arithmetic below exact and overflow-free.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e13)
        return std::nullopt;
    return std::llround(seconds * 1000) + kReferenceDateUnix * 1000;
}

QString takeString(char* raw)
{
    const QString s = raw ? QString::fromUtf8(raw) : QString();
    std::free(raw);
    return s;
}

QVariant convert(plist_t node, int depth)
{
    if (!node || depth > maxDepth)
        return {};
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return QVariant(b != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        return QVariant(static_cast<qint64>(v));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return QVariant(d);
    }
    case PLIST_STRING: {
        char* raw = nullptr;
        plist_get_string_val(node, &raw);
        return QVariant(takeString(raw));
    }
    case PLIST_KEY: {
        char* raw = nullptr;
        plist_get_key_val(node, &raw);
        return QVariant(takeString(raw));
    }
    case PLIST_DATA: {
        char* raw = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &raw, &length);
        QByteArray bytes(raw, static_cast<qsizetype>(length));
        std::free(raw);
        return QVariant(bytes);
    }
    case PLIST_DATE: {
        const std::optional<qint64> ms = dateMsecs(node);
        if (!ms)
            return {};
        return QVariant(QDateTime::fromMSecsSinceEpoch(*ms, Qt::UTC));
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t n = plist_array_get_size(node);
        list.reserve(n);
        for (uint32_t i = 0; i < n; ++i)
            list << convert(plist_array_get_item(node, i), depth + 1);
        return QVariant(list);
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            map.insert(takeString(key), convert(value, depth + 1));
        }
        std::free(it);
        return QVariant(map);
    }
    default: return {};
    }
}

}  // namespace

std::expected<QVariant, QString> parse(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return std::unexpected(QStringLiteral("empty property list"));
    if (bytes.size() > 0x7fffffff)
        return std::unexpected(QStringLiteral("property list too large"));
    plist_t root = nullptr;
    const auto length = static_cast<uint32_t>(bytes.size());
    const bool binary = plist_is_binary(bytes.constData(), length);
    if (!(binary ? binaryWithinLimits(bytes) : xmlWithinLimits(bytes)))
        return std::unexpected(QStringLiteral("property list too deep, too large or malformed"));
    if (binary)
        plist_from_bin(bytes.constData(), length, &root);
    else
        plist_from_xml(bytes.constData(), length, &root);
    if (!root)
        return std::unexpected(QStringLiteral("not a property list"));
    std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    QVariant value = convert(root, 0);
    if (!value.isValid())
        return std::unexpected(QStringLiteral("unsupported property list"));
    return value;
}

std::expected<QVariant, QString> readFile(const QString& path)
{
    // Other programs' files: a FIFO or device named "x.plist" would block or never end. Property lists of
    // bundles, launch items and backups are small; anything absurd is refused.
    constexpr qint64 kMaxBytes = 64 * 1024 * 1024;
    const auto bytes = StoredFile::read(path, kMaxBytes, StoredFile::Links::follow);
    if (bytes)
        return parse(*bytes);
    switch (bytes.error()) {
    case StoredFile::ReadError::notRegular:
        return std::unexpected(QStringLiteral("property list is not a regular file"));
    case StoredFile::ReadError::tooLarge: return std::unexpected(QStringLiteral("property list too large"));
    default: return std::unexpected(QStringLiteral("cannot open property list"));
    }
}

}  // namespace tarnwick::Plist
