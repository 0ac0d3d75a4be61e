#include "helper/allowlist/TrashPayload.h"

#include <limits>

namespace tarnwick {
namespace {

// Digits only, at least one; the value must not exceed `limit`.
std::optional<std::uint64_t> parseDigits(QStringView digits, std::uint64_t limit)
{
    if (digits.isEmpty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (QChar c : digits) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const std::uint64_t digit = c.unicode() - u'0';
        if (value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> parseSignedDecimal(QStringView text)
{
    bool negative = false;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text = text.mid(1);
    }
    const std::uint64_t maxPositive = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    const auto magnitude = parseDigits(text, negative ? maxPositive + 1 : maxPositive);
    if (!magnitude)
        return std::nullopt;
    if (negative)
        return *magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                             : -std::int64_t(*magnitude);
    return std::int64_t(*magnitude);
}

std::optional<std::uint64_t> parseUnsignedDecimal(QStringView text)
{
    if (!text.isEmpty() && text.front() == u'+')
        text = text.mid(1);
    return parseDigits(text, std::numeric_limits<std::uint64_t>::max());
}

QString formatTrashPayload(const QString& path, std::int64_t device, std::uint64_t inode)
{
    return QLatin1String(kTrashPayloadTag) + u'|' + QString::number(qint64(device)) + u'|' +
           QString::number(quint64(inode)) + u'|' + path;
}

std::optional<TrashPayloadFields> parseTrashPayload(const QString& payload)
{
    // Split at the first three separators only: the path may contain "|" itself.
    qsizetype cuts[3];
    qsizetype from = 0;
    for (qsizetype& cut : cuts) {
        cut = payload.indexOf(u'|', from);
        if (cut < 0)
            return std::nullopt;
        from = cut + 1;
    }
    const QStringView text(payload);
    if (text.first(cuts[0]) != QLatin1String(kTrashPayloadTag))
        return std::nullopt;
    const auto device = parseSignedDecimal(text.sliced(cuts[0] + 1, cuts[1] - cuts[0] - 1));
    if (!device)
        return std::nullopt;
    const auto inode = parseUnsignedDecimal(text.sliced(cuts[1] + 1, cuts[2] - cuts[1] - 1));
    if (!inode)
        return std::nullopt;
    const QString path = payload.mid(cuts[2] + 1);
    if (!path.startsWith(u'/') || path.contains(QChar(u'\0')))
        return std::nullopt;
    return TrashPayloadFields{path, *device, *inode};
}

}  // namespace tarnwick
