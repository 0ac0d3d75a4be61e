#include "platform/data/Format.h"

namespace tarnwick {
namespace {

QString render(const QVariant& value, bool integer)
{
    if (integer) {
        bool ok = false;
        const qlonglong n = value.toLongLong(&ok);
        if (ok)
            return QString::number(n);
        const double d = value.toDouble(&ok);
        if (ok)
            return QString::number(static_cast<qlonglong>(d));
    }
    if (value.typeId() == QMetaType::Double)
        return QString::number(value.toDouble());
    return value.toString();
}

// Length of the conversion ("@", "s", "d", "ld", "lld") at `pos`, 0 when there is none.
qsizetype conversionLength(const QString& s, qsizetype pos, bool& integer)
{
    const QStringView rest = QStringView(s).mid(pos);
    integer = false;
    if (rest.startsWith(u'@') || rest.startsWith(u's'))
        return 1;
    integer = true;
    if (rest.startsWith(u'd'))
        return 1;
    if (rest.startsWith(u"ld"))
        return 2;
    if (rest.startsWith(u"lld"))
        return 3;
    return 0;
}

}  // namespace

QString formatLocalized(const QString& format, const QVariantList& args)
{
    QString out;
    out.reserve(format.size() + 16);
    qsizetype next = 0;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format[i];
        if (c != u'%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        if (format[i + 1] == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        qsizetype pos = i + 1;
        // A position is ASCII digits and "$", counted from 1; "%0$@" and positions past the arguments
        // (however many digits) name nothing and stay literal.
        bool positional = false;
        qsizetype argument = next;
        qsizetype digitsEnd = pos;
        while (digitsEnd < format.size() && format[digitsEnd] >= u'0' && format[digitsEnd] <= u'9')
            ++digitsEnd;
        if (digitsEnd > pos && digitsEnd < format.size() && format[digitsEnd] == u'$') {
            positional = true;
            argument = -1;
            qsizetype position = 0;
            for (qsizetype d = pos; d < digitsEnd && position <= args.size(); ++d)
                position = position * 10 + (format[d].unicode() - u'0');
            if (position >= 1 && position <= args.size())
                argument = position - 1;
            pos = digitsEnd + 1;
        }
        bool integer = false;
        const qsizetype length = conversionLength(format, pos, integer);
        if (length == 0 || argument < 0 || argument >= args.size()) {
            out += c;
            continue;
        }
        out += render(args[argument], integer);
        if (!positional)
            ++next;
        i = pos + length - 1;
    }
    return out;
}

}  // namespace tarnwick
