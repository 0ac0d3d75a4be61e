/*
 * Feeds Plist::parse and Plist::readFile XML and binary property lists at and beyond what they
 * accept: nesting, number of nodes, broken binary structure, NUL characters and shapes that are
 * costly to decode. Refused inputs sit beside similar ones that must be read, so neither a reader
 * that refuses too much nor one that accepts too much passes. Another test takes dates through
 * both formats.
 */
#include "platform/data/Plist.h"
#include "support/PlistFixtures.h"

#include <QDateTime>

#include <gtest/gtest.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// The plist element is not counted as a level: depth 2 gives one array holding one empty array,
// and depthOf reports 2 for it.
QByteArray nestedXmlArrays(int depth)
{
    return "<plist version=\"1.0\">" + QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth) +
           "</plist>";
}

// Follows first elements only, so lists nested in later elements do not count. An empty list is
// counted too; its value(0) is an invalid QVariant, which ends the loop.
int depthOf(const QVariant& value)
{
    int depth = 0;
    for (QVariant v = value; v.typeId() == QMetaType::QVariantList; v = v.toList().value(0))
        ++depth;
    return depth;
}

}  // namespace

TEST(PlistLimits, NestingUpToTheLimitReadsAndBeyondIsRefused)
{
    // The pairs at maxDepth and maxDepth + 1 pin the limit from both sides in each format. In the
    // comment case 601 arrays are open before the first real closing tag, while a scan that also
    // counted the commented closing tags would never see more than two open.
    const struct {
        const char* name;
        QByteArray bytes;
        int depth;  // 0: refused
    } cases[] = {
        {"xml at the limit", nestedXmlArrays(Plist::maxDepth), Plist::maxDepth},
        {"xml one deeper", nestedXmlArrays(Plist::maxDepth + 1), 0},
        {"xml 3 MB deep", deeplyNestedXmlPlist(200000), 0},
        {"binary at the limit", deeplyNestedBinaryPlist(Plist::maxDepth), Plist::maxDepth},
        {"binary one deeper", deeplyNestedBinaryPlist(Plist::maxDepth + 1), 0},
        {"binary 3 MB deep", deeplyNestedBinaryPlist(340000), 0},
        // Comments, declarations and self-closing elements are no nesting.
        {"xml with a declaration, comments and empty arrays",
         "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><array><!-- a comment -->"
         "<array/><array><string>a&lt;b &gt; c</string></array></array></plist>",
         2},
        // Markup that parsers may read differently is refused rather than guessed at: each of these
        // would hide closing or opening tags from one reading.
        {"closing tags inside comments",
         "<plist><array>" + QByteArray("<array><!--</array>-->").repeated(600) + QByteArray("</array>").repeated(601) +
             "</plist>",
         0},
        {"a quote left open in a tag", "<plist>" + QByteArray("<array a=\"></array>\">").repeated(600) + "</plist>", 0},
        {"an internal DTD subset", "<!DOCTYPE plist [" + QByteArray("<array>").repeated(600) + "]><plist/>", 0},
        {"nested wrappers",
         QByteArray("<plist>").repeated(Plist::maxDepth + 1) + QByteArray("</plist>").repeated(Plist::maxDepth + 1), 0},
    };
    for (const auto& c : cases) {
        const auto parsed = Plist::parse(c.bytes);
        if (c.depth == 0) {
            EXPECT_FALSE(parsed) << c.name;
            continue;
        }
        // Has to be an ASSERT: the next line dereferences parsed, which holds no value when the
        // list was refused.
        ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().toStdString();
        EXPECT_EQ(depthOf(*parsed), c.depth) << c.name;
    }
}

TEST(PlistLimits, RepeatedReferencesCountEveryReach)
{
    // 30 arrays, each referring twice to the next: 2^29 leaves once unfolded.
    const QByteArray doubling = doublingBinaryPlist();
    // At 164 bytes the file itself is tiny, so a limit on its size would not stop it. The refusal
    // has to come from counting an object again each time a reference reaches it.
    EXPECT_EQ(doubling.size(), 164);
    EXPECT_FALSE(Plist::parse(doubling));

    // A few arrays deep it is an ordinary list with shared leaves.
    const auto small = Plist::parse(doublingBinaryPlist(3));
    ASSERT_TRUE(small) << small.error().toStdString();
    EXPECT_EQ(small->toList().value(1).toList().value(0).toList(), (QVariantList{"ab", "ab"}));

    // One array of a million references to one string: the array and its references are 1,000,001 nodes.
    EXPECT_FALSE(Plist::parse(wideBinaryPlist(Plist::maxNodes)));
    const auto wide = Plist::parse(wideBinaryPlist(1000));
    ASSERT_TRUE(wide) << wide.error().toStdString();
    EXPECT_EQ(wide->toList().size(), 1000);
}

TEST(PlistLimits, MalformedBinaryStructureIsRefused)
{
    const QByteArray good = doublingBinaryPlist(3);
    // A negative position counts from the end, so -1 is the last byte. The 8-byte header puts the
    // first array's marker at 8 and its first reference at 9. In the 32-byte trailer, -25 is the
    // reference size, -9 the low byte of the top object's number and -1 the low byte of the offset
    // table's position.
    auto withByte = [&](qsizetype at, char value) {
        QByteArray bytes = good;
        bytes[at < 0 ? bytes.size() + at : at] = value;
        return bytes;
    };
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"reference past the objects", withByte(9, char(0x7F))},
        {"top object past the objects", withByte(-9, char(0x7F))},
        {"offset table past the end", withByte(-1, char(0xFF))},
        {"reference size 0", withByte(-25, 0)},
        {"truncated", good.left(good.size() - 1)},
        {"header only", QByteArray("bplist00")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(Plist::parse(c.bytes)) << c.name;
}

TEST(PlistLimits, DatesKeepTheirFullRange)
{
    // Signed 32-bit seconds since 1970 reach only from December 1901 to January 2038, so the first
    // two dates fall outside them on either side; the third is an ordinary date within.
    for (const char* iso : {"2080-06-01T12:34:56Z", "1901-01-01T00:00:00Z", "2024-01-02T03:04:05Z"}) {
        const QByteArray xml =
            QByteArray("<plist version=\"1.0\"><dict><key>When</key><date>") + iso + "</date></dict></plist>";
        for (const QByteArray& bytes : {xml, binaryFromXmlPlist(xml)}) {
            const auto parsed = Plist::parse(bytes);
            ASSERT_TRUE(parsed) << iso;
            const QDateTime when = parsed->toMap().value("When").toDateTime();
            // The text ends in Z only when the QDateTime is in UTC, so this checks the time zone
            // along with the date.
            EXPECT_EQ(when.toString(Qt::ISODate), QString::fromLatin1(iso)) << (bytes == xml ? "xml" : "binary");
        }
    }
}

#include "support/FixtureApp.h"

namespace {

// libplist aborts the process on a string or key that holds a NUL; such a list is unreadable instead.
TEST(PlistLimits, StringsAndKeysHoldingANulAreRefused)
{
    // Builds a binary ASCII string object: 5 in the high half of the marker, the length in the low
    // half, so three bytes get 0x53. Works up to 14 bytes, as a low half of 15 means that the
    // length follows separately.
    const auto ascii = [](const QByteArray& text) { return char(0x50 | text.size()) + text; };
    // The explicit lengths keep the NUL bytes, at which QByteArray would otherwise stop. In the
    // binary rows A1 01 is an array of one reference, to object 1, and D1 01 02 a dictionary with
    // its key in object 1 and its value in object 2. The UTF-16 row holds the units 0041 and 0000;
    // only the second is a NUL, though the first has a zero byte as well.
    const struct {
        const char* name;
        QByteArray bytes;
        bool readable;
    } cases[] = {
        {"xmlRawNulInString", xmlDictPlist("<key>k</key><string>a" + QString(QChar(0)) + "b</string>"), false},
        {"xmlRawNulInKey", xmlDictPlist("<key>k" + QString(QChar(0)) + "</key><string>v</string>"), false},
        {"xmlDecimalReference", xmlDictPlist("<key>k</key><string>a&#0;b</string>"), false},
        {"xmlHexReference", xmlDictPlist("<key>k</key><string>a&#x000;b</string>"), false},
        {"xmlOtherReferencesRead", xmlDictPlist("<key>k</key><string>a&#10;&#x41;&#100;b</string>"), true},
        {"binaryAsciiString", rawBinaryPlist({QByteArray("\xA1\x01", 2), ascii(QByteArray("a\0b", 3))}, 1), false},
        {"binaryUtf16String", rawBinaryPlist({QByteArray("\xA1\x01", 2), QByteArray("\x62\x00\x41\x00\x00", 5)}, 1),
         false},
        {"binaryKey", rawBinaryPlist({QByteArray("\xD1\x01\x02", 3), ascii(QByteArray("k\0", 2)), ascii("v")}, 1),
         false},
        {"binaryPlainStringsRead", rawBinaryPlist({QByteArray("\xD1\x01\x02", 3), ascii("k"), ascii("v")}, 1), true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Plist::parse(c.bytes).has_value(), c.readable) << c.name;
}

}  // namespace

#include <QElapsedTimer>
#include <QTemporaryDir>

namespace {

// Shapes that cost libplist quadratic time, each answered at once: refused when the work is beyond what
// it does in a fraction of a second, read in full below that.
TEST(PlistLimits, CostlyShapesAreAnsweredQuickly)
{
    constexpr qint64 MB = 1 << 20;
    // Total size does not decide: 2 MB of references is refused as one string but read when split
    // into strings of ten, and the keys are read when spread over dictionaries of 1,000.
    const struct {
        const char* name;
        QByteArray bytes;
        bool readable;
    } cases[] = {
        {"400,000 references in one 2 MB string", entityHeavyXmlPlist(2 * MB), false},
        {"64 MB of references in one string", entityHeavyXmlPlist(64 * MB), false},
        {"16 MB of strings, 100 references after 500 plain bytes each", entityHeavyXmlPlist(16 * MB, 100, 500), true},
        {"2 MB of strings, 10 references each", entityHeavyXmlPlist(2 * MB, 10, 0), true},
        {"one dictionary of 500,000 keys", manyKeysXmlPlist(500000, 500000), false},
        {"100,000 keys in dictionaries of 1,000", manyKeysXmlPlist(100000, 1000), true},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Through the file, as every caller reads one.
        const QString path = dir.filePath(QStringLiteral("Info.plist"));
        writeFixtureFile(path, c.bytes);
        // Started after the file is written, so the 5000 ms bound covers only the reading.
        QElapsedTimer timer;
        timer.start();
        const auto parsed = Plist::readFile(path);
        EXPECT_LT(timer.elapsed(), 5000);
        EXPECT_EQ(parsed.has_value(), c.readable);
    }

    // References are decoded where the text is read.
    const QByteArray text = QByteArray(100'000, 'a') + QByteArray("&lt;&amp;&#x41;").repeated(1000);
    const auto parsed =
        Plist::parse(xmlDictPlist(QStringLiteral("<key>k</key><string>%1</string>").arg(QString::fromLatin1(text))));
    ASSERT_TRUE(parsed) << parsed.error().toStdString();
    EXPECT_EQ(parsed->toMap().value("k").toString(), QString(100'000, u'a') + QStringLiteral("<&A").repeated(1000));
}

}  // namespace
