#pragma once
#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace tarnwick::test {

enum class PlistFormat { xml, binary };
enum class StringsFormat { utf8, utf16, binaryPlist };

struct FixtureLocalization {
    QString name;  // "en", "zh-Hans", ... (the folder is name + ".lproj")
    QVariantMap strings;
    StringsFormat format = StringsFormat::utf8;
};

// An ".app" tree as a real bundle has it: Contents/Info.plist, Contents/Resources/*.lproj with
// InfoPlist.strings, and Contents/MacOS/<executable> when one is named.
struct FixtureApp {
    QVariantMap info;
    PlistFormat format = PlistFormat::xml;
    QList<FixtureLocalization> localizations;
    QString executable;  // also written to the information dictionary as CFBundleExecutable

    // Creates the bundle at `appPath` (folders included) and returns the path.
    QString create(const QString& appPath) const;
};

QByteArray plistBytes(const QVariant& value, PlistFormat format);
// The old-style strings form; UTF-16 little-endian with a byte-order mark when asked.
QByteArray stringsBytes(const QVariantMap& strings, bool utf16);
// A binary property list put together object by object (each object's encoded bytes, 4-byte
// offsets), so references can point anywhere, loops and out-of-range ones included.
QByteArray rawBinaryPlist(const QList<QByteArray>& objects, int refSize, quint64 top = 0);
// `value` as `width` big-endian bytes, the form of references inside a binary property list.
QByteArray bigEndian(quint64 value, int width);
// Writes a file, creating its folders.
void writeFixtureFile(const QString& path, const QByteArray& content);

}  // namespace tarnwick::test
