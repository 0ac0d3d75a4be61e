/*
 * Checks the data helpers: SHA-256, Ed25519 verification, strict base64, regular expressions and
 * property lists. Known values or freshly made keys show that good input is accepted, and most
 * tests then feed slightly wrong input that must be refused. The last test makes a FIFO and names
 * a device, where reading without first checking the file type would hang or go on without end.
 */
#include "platform/data/Crypto.h"
#include "platform/data/Plist.h"
#include "platform/data/Regex.h"
#include "support/TestKeys.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tarnwick;

TEST(Crypto, Sha256KnownValuesAndStreaming)
{
    EXPECT_EQ(sha256("abc").toHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256("").toHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 streaming;
    // The split into "a" and "bc" must not matter: the digest depends on the joined bytes alone.
    streaming.update("a");
    streaming.update("bc");
    EXPECT_EQ(streaming.finish(), sha256("abc"));
    streaming.update("abc");  // reusable after finish
    EXPECT_EQ(streaming.finish(), sha256("abc"));
}

TEST(Crypto, Ed25519AcceptsOnlyTheExactSignature)
{
    // Two separate key pairs, so that a valid signature can also be checked against the wrong
    // public key.
    test::TestKeys keys, other;
    const QByteArray message = "rule set bytes";
    const QByteArray signature = keys.sign(message);
    EXPECT_TRUE(ed25519Verify(keys.publicKey(), message, signature));
    EXPECT_TRUE(ed25519Verify(keys.publicKey(), "", keys.sign("")));
    QByteArray tampered = message;
    tampered[0] = 'R';
    EXPECT_FALSE(ed25519Verify(keys.publicKey(), tampered, signature));
    EXPECT_FALSE(ed25519Verify(other.publicKey(), message, signature));
    // An Ed25519 signature has 64 bytes and a public key 32. Each of these is one byte short and
    // must be refused by its length, not read past its end.
    EXPECT_FALSE(ed25519Verify(keys.publicKey(), message, signature.left(63)));
    EXPECT_FALSE(ed25519Verify(keys.publicKey().left(31), message, signature));
}

TEST(Crypto, StrictBase64)
{
    EXPECT_EQ(decodeBase64Strict(u"YWJj"), QByteArray("abc"));
    EXPECT_EQ(decodeBase64Strict(u"YWI="), QByteArray("ab"));
    EXPECT_EQ(decodeBase64Strict(u""), QByteArray());
    // In order: a trailing newline, missing padding, a space inside, the URL alphabet with - and
    // _, padding in the middle, and twice too much padding. A lenient decoder would skip or repair
    // several of these.
    for (const char16_t* bad : {u"YWJj\n", u"YWI", u"Y WJ", u"-_8=", u"YW=j", u"Y===", u"YWJj===="})
        EXPECT_EQ(decodeBase64Strict(bad), std::nullopt) << QString::fromUtf16(bad).toStdString();
}

TEST(Regex, CompilesWithErrorsAndMatchesConcurrently)
{
    EXPECT_FALSE(Regex::compile("(unclosed"));
    auto re = Regex::compile("^cache-[0-9]+$");
    ASSERT_TRUE(re);
    EXPECT_TRUE(re->search("cache-12"));
    // The ^ anchor rules this out, although "cache-12" occurs inside the text.
    EXPECT_FALSE(re->search("xcache-12"));
    // The second argument makes the match ignore case, so "Cache" is found in "my cache folder"
    // and matches "CACHE" as a whole.
    auto anywhere = Regex::compile("Cache", true);
    ASSERT_TRUE(anywhere);
    EXPECT_TRUE(anywhere->search("my cache folder"));
    EXPECT_FALSE(anywhere->matchesWhole("my cache folder"));
    EXPECT_TRUE(anywhere->matchesWhole("CACHE"));
    QList<int> inputs(64);
    std::iota(inputs.begin(), inputs.end(), 0);
    // The threads share one compiled expression. The inputs 0 to 63 all give matching names, so a
    // search disturbed by another thread would lower the count below 64.
    const auto results =
        QtConcurrent::blockingMapped(inputs, [&](int i) { return re->search(QString("cache-%1").arg(i)); });
    EXPECT_EQ(results.count(true), 64);
}

TEST(Plist, ReadsXmlAndBinary)
{
    // The XML declaration follows the opening of the raw string directly, because XML allows
    // nothing before it.
    const QByteArray xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.app</string>
<key>Count</key><integer>3</integer>
<key>Langs</key><array><string>en</string><string>zh-Hans</string></array>
<key>When</key><date>2024-01-02T03:04:05Z</date>
<key>On</key><true/>
</dict></plist>)";
    auto parsed = Plist::parse(xml);
    ASSERT_TRUE(parsed) << parsed.error().toStdString();
    const QVariantMap map = parsed->toMap();
    EXPECT_EQ(map["CFBundleIdentifier"].toString(), "com.example.app");
    EXPECT_EQ(map["Count"].toLongLong(), 3);
    EXPECT_EQ(map["Langs"].toList().size(), 2);
    EXPECT_EQ(map["When"].toDateTime().toString(Qt::ISODate), "2024-01-02T03:04:05Z");
    EXPECT_TRUE(map["On"].toBool());

    // bplist00: a dictionary {"k": "v"} written by hand.
    const QByteArray binary = QByteArray::fromHex(
        "62706c6973743030d10102516b5176080b0d000000000000010100000000000000030000000000000000000000000000000f");
    // The same call takes both formats, so the caller does not have to say which one the bytes are
    // in.
    auto bin = Plist::parse(binary);
    ASSERT_TRUE(bin) << bin.error().toStdString();
    EXPECT_EQ(bin->toMap().value("k").toString(), "v");

    EXPECT_FALSE(Plist::parse("not a plist"));
    EXPECT_FALSE(Plist::parse(""));
}

TEST(Plist, ReadFileRefusesWhatIsNotARegularFile)
{
    QTemporaryDir dir;
    const QByteArray fifo = QFile::encodeName(dir.filePath("Info.plist"));
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody
    // does here.
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    EXPECT_FALSE(Plist::readFile(QFile::decodeName(fifo)));  // returns at once instead of waiting for a writer
    // /dev/zero has no end, so the file type has to be checked before reading to the end of the
    // file.
    EXPECT_FALSE(Plist::readFile("/dev/zero"));
    EXPECT_FALSE(Plist::readFile(dir.filePath("missing.plist")));
    EXPECT_FALSE(Plist::readFile(dir.path()));
}
