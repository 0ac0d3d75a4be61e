#include "core/CompareVersions.h"

#include <QList>
#include <algorithm>
#include <charconv>

namespace tarnwick {
namespace {

QList<qint64> versionPieces(const QString& text)
{
    QList<qint64> pieces;
    for (QStringView piece : QStringView(text).split(u'.', Qt::SkipEmptyParts)) {
        const QByteArray ascii = piece.toUtf8();
        const char* begin = ascii.constData();
        const char* end = begin + ascii.size();
        bool plus = false;
        if (begin != end && *begin == '+') {  // from_chars takes "-" but not "+"
            ++begin;
            plus = true;
        }
        if (begin == end || (plus && *begin == '-'))
            continue;
        qint64 value = 0;
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        if (ec == std::errc() && ptr == end)
            pieces.append(value);
    }
    return pieces;
}

}  // namespace

int compareVersions(const QString& a, const QString& b)
{
    const QList<qint64> left = versionPieces(a);
    const QList<qint64> right = versionPieces(b);
    const qsizetype count = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < count; ++i) {
        const qint64 x = i < left.size() ? left[i] : 0;
        const qint64 y = i < right.size() ? right[i] : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

}  // namespace tarnwick
