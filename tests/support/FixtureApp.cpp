#include "support/FixtureApp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <plist/plist.h>

#include <cstdlib>

namespace tarnwick::test {
namespace {

plist_t toNode(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool: return plist_new_bool(value.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong: return plist_new_uint(uint64_t(value.toLongLong()));
    case QMetaType::Double: return plist_new_real(value.toDouble());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), uint64_t(bytes.size()));
    }
    case QMetaType::QVariantList: {
        plist_t array = plist_new_array();
        for (const QVariant& item : value.toList())
            plist_array_append_item(array, toNode(item));
        return array;
    }
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            plist_dict_set_item(dict, it.key().toUtf8().constData(), toNode(it.value()));
        return dict;
    }
    default: return plist_new_string(value.toString().toUtf8().constData());
    }
}

QString quoted(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (QChar c : text) {
        if (c == u'"' || c == u'\\')
            out += u'\\';
        if (c == u'\n')
            out += QStringLiteral("\\n");
        else
            out += c;
    }
    return out + u'"';
}

}  // namespace

QByteArray plistBytes(const QVariant& value, PlistFormat format)
{
    plist_t node = toNode(value);
    char* raw = nullptr;
    uint32_t length = 0;
    if (format == PlistFormat::binary)
        plist_to_bin(node, &raw, &length);
    else
        plist_to_xml(node, &raw, &length);
    QByteArray bytes(raw, qsizetype(length));
    std::free(raw);
    plist_free(node);
    return bytes;
}

QByteArray stringsBytes(const QVariantMap& strings, bool utf16)
{
    QString text = QStringLiteral("/* Localized versions of Info.plist keys */\n\n");
    for (auto it = strings.begin(); it != strings.end(); ++it)
        text += quoted(it.key()) + QStringLiteral(" = ") + quoted(it.value().toString()) + QStringLiteral(";\n");
    if (!utf16)
        return text.toUtf8();
    QByteArray bytes("\xFF\xFE", 2);
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes;
}

QByteArray bigEndian(quint64 value, int width)
{
    QByteArray out;
    for (int i = width - 1; i >= 0; --i)
        out.append(char((value >> (8 * i)) & 0xff));
    return out;
}

QByteArray rawBinaryPlist(const QList<QByteArray>& objects, int refSize, quint64 top)
{
    QByteArray data("bplist00");
    QList<quint64> offsets;
    for (const QByteArray& object : objects) {
        offsets << quint64(data.size());
        data += object;
    }
    const quint64 tableOffset = quint64(data.size());
    for (quint64 offset : offsets)
        data += bigEndian(offset, 4);
    data += QByteArray(6, '\0');
    data += char(4);
    data += char(refSize);
    data += bigEndian(quint64(objects.size()), 8) + bigEndian(top, 8) + bigEndian(tableOffset, 8);
    return data;
}

void writeFixtureFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write fixture file %s", qPrintable(path));
    file.write(content);
}

QString FixtureApp::create(const QString& appPath) const
{
    QVariantMap dictionary = info;
    if (!executable.isEmpty()) {
        dictionary.insert(QStringLiteral("CFBundleExecutable"), executable);
        const QString program = appPath + QStringLiteral("/Contents/MacOS/") + executable;
        writeFixtureFile(program, "#!/bin/sh\nexit 0\n");
        QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner | QFile::ExeUser);
    }
    QDir().mkpath(appPath + QStringLiteral("/Contents"));
    writeFixtureFile(appPath + QStringLiteral("/Contents/Info.plist"), plistBytes(dictionary, format));
    for (const FixtureLocalization& localization : localizations) {
        const QString file = appPath + QStringLiteral("/Contents/Resources/") + localization.name +
                             QStringLiteral(".lproj/InfoPlist.strings");
        QByteArray bytes;
        switch (localization.format) {
        case StringsFormat::utf8: bytes = stringsBytes(localization.strings, false); break;
        case StringsFormat::utf16: bytes = stringsBytes(localization.strings, true); break;
        case StringsFormat::binaryPlist: bytes = plistBytes(localization.strings, PlistFormat::binary); break;
        }
        writeFixtureFile(file, bytes);
    }
    return appPath;
}

}  // namespace tarnwick::test
