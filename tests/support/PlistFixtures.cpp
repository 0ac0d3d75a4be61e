#include "support/PlistFixtures.h"

#include <plist/plist.h>

#include <algorithm>
#include <vector>

namespace tarnwick::test {
namespace {

void appendBigEndian(QByteArray& out, quint64 value, int size)
{
    for (int i = size - 1; i >= 0; --i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

// Lays out objects (already encoded, refs of `refSize` bytes) with an offset table and trailer; object 0
// is the top object.
QByteArray binaryPlist(const std::vector<QByteArray>& objects, int refSize)
{
    QByteArray out("bplist00");
    std::vector<quint64> offsets;
    for (const QByteArray& object : objects) {
        offsets.push_back(quint64(out.size()));
        out += object;
    }
    const quint64 tableOffset = quint64(out.size());
    const int offsetSize = tableOffset < 0x100 ? 1 : tableOffset < 0x10000 ? 2 : 4;
    for (const quint64 offset : offsets)
        appendBigEndian(out, offset, offsetSize);
    out.append(QByteArray(6, '\0'));
    out.append(char(offsetSize));
    out.append(char(refSize));
    appendBigEndian(out, objects.size(), 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

int refSizeFor(quint64 objects)
{
    return objects < 0x100 ? 1 : objects < 0x10000 ? 2 : 4;
}

// An array marker with its count, the long form when the count does not fit the marker.
QByteArray arrayHeader(quint64 count)
{
    QByteArray header;
    if (count < 0x0F) {
        header.append(char(0xA0 | count));
    } else {
        header.append(char(0xAF));
        header.append(char(0x13));
        appendBigEndian(header, count, 8);
    }
    return header;
}

}  // namespace

QByteArray xmlDictPlist(const QString& body)
{
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>") + body +
            QStringLiteral("</dict></plist>"))
        .toUtf8();
}

QByteArray binaryFromXmlPlist(const QByteArray& xml)
{
    plist_t root = nullptr;
    plist_from_xml(xml.constData(), uint32_t(xml.size()), &root);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    QByteArray out(bytes, qsizetype(length));
    plist_to_bin_free(bytes);
    plist_free(root);
    return out;
}

QByteArray deeplyNestedXmlPlist(int depth)
{
    QByteArray out("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Program</key>");
    out.reserve(out.size() + qsizetype(depth) * 15 + 32);
    for (int i = 0; i < depth; ++i)
        out += "<array>";
    for (int i = 0; i < depth; ++i)
        out += "</array>";
    out += "</dict></plist>";
    return out;
}

QByteArray deeplyNestedBinaryPlist(int depth)
{
    const int refSize = refSizeFor(quint64(depth));
    std::vector<QByteArray> objects;
    objects.reserve(size_t(depth));
    for (int i = 0; i < depth; ++i) {
        QByteArray object = arrayHeader(i + 1 < depth ? 1 : 0);
        if (i + 1 < depth)
            appendBigEndian(object, quint64(i + 1), refSize);
        objects.push_back(object);
    }
    return binaryPlist(objects, refSize);
}

QByteArray doublingBinaryPlist(int arrays)
{
    const int refSize = refSizeFor(quint64(arrays) + 1);
    std::vector<QByteArray> objects;
    for (int i = 0; i < arrays; ++i) {
        QByteArray object = arrayHeader(2);
        appendBigEndian(object, quint64(i + 1), refSize);
        appendBigEndian(object, quint64(i + 1), refSize);
        objects.push_back(object);
    }
    objects.push_back(QByteArray("\x52"
                                 "ab",
                                 3));  // the shared leaf: the string "ab"
    return binaryPlist(objects, refSize);
}

QByteArray wideBinaryPlist(qint64 references)
{
    const int refSize = 1;
    QByteArray array = arrayHeader(quint64(references));
    array.append(QByteArray(references, '\x01'));
    return binaryPlist({array, QByteArray("\x51"
                                          "x",
                                          2)},
                       refSize);
}

QByteArray entityHeavyXmlPlist(qint64 bytes, int referencesPerString, int plainPerString)
{
    const QByteArray head("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>");
    const QByteArray tail("</array></plist>");
    QByteArray out = head;
    out.reserve(qsizetype(bytes) + 64);
    if (referencesPerString <= 0) {
        out += "<string>";
        out += QByteArray("&amp;").repeated(qsizetype((bytes - head.size() - tail.size() - 17) / 5));
        out += "</string>";
    } else {
        const QByteArray one = "<string>" + QByteArray(plainPerString, 'a') +
                               QByteArray("&amp;").repeated(referencesPerString) + "</string>";
        out += one.repeated(qsizetype(std::max<qint64>(1, (bytes - head.size() - tail.size()) / one.size())));
    }
    return out + tail;
}

QByteArray manyKeysXmlPlist(int keys, int keysPerDictionary)
{
    QByteArray out("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><array>");
    out.reserve(qsizetype(keys) * 28 + 64);
    for (int k = 0; k < keys; ++k) {
        if (k % keysPerDictionary == 0)
            out += k == 0 ? "<dict>" : "</dict><dict>";
        out += "<key>k" + QByteArray::number(k) + "</key><true/>";
    }
    if (keys > 0)
        out += "</dict>";
    return out + "</array></plist>";
}

}  // namespace tarnwick::test
