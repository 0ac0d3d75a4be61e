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
        return *magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(*magnitude);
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

QString formatTrashPayload(const QString& path, const FileIdentity& identity)
{
    if (!identity.birth && !identity.change)
        return formatTrashPayload(path, identity.device, identity.inode);
    return QLatin1String(kTrashPayloadStampedTag) + u'|' + QString::number(qint64(identity.device)) + u'|' +
           QString::number(quint64(identity.inode)) + u'|' + identityStampText(identity) + u'|' + path;
}

std::optional<TrashPayloadFields> parseTrashPayload(const QString& payload)
{
    const QStringView text(payload);
    const qsizetype tagEnd = text.indexOf(u'|');
    if (tagEnd < 0)
        return std::nullopt;
    const QStringView tag = text.first(tagEnd);
    const bool stamped = tag == QLatin1String(kTrashPayloadStampedTag);
    if (!stamped && tag != QLatin1String(kTrashPayloadTag))
        return std::nullopt;
    // Split at the fields' separators only: the path may contain "|" itself.
    qsizetype cuts[4] = {tagEnd, 0, 0, 0};
    const int fieldCount = stamped ? 4 : 3;
    for (int i = 1; i < fieldCount; ++i) {
        cuts[i] = payload.indexOf(u'|', cuts[i - 1] + 1);
        if (cuts[i] < 0)
            return std::nullopt;
    }
    const auto field = [&](int i) { return text.sliced(cuts[i] + 1, cuts[i + 1] - cuts[i] - 1); };
    const auto device = parseSignedDecimal(field(0));
    if (!device)
        return std::nullopt;
    const auto inode = parseUnsignedDecimal(field(1));
    if (!inode)
        return std::nullopt;
    std::optional<FileIdentity> identity;
    if (stamped) {
        identity = parseIdentityStamp(field(2));
        if (!identity)
            return std::nullopt;
        identity->device = *device;
        identity->inode = *inode;
    }
    const QString path = payload.mid(cuts[fieldCount - 1] + 1);
    if (!path.startsWith(u'/') || path.contains(QChar(u'\0')))
        return std::nullopt;
    return TrashPayloadFields{path, *device, *inode, identity};
}

}  // namespace tarnwick
