#include "core/Integrity.h"
#include "platform/data/Crypto.h"
#include "support/TestKeys.h"

#include <gtest/gtest.h>

using namespace tarnwick;

TEST(SHA256DigestTest, HexOfAbcIsTheStandardTestVector)
{
    const QString hex = SHA256Digest{sha256("abc")}.hexString();
    EXPECT_EQ(hex, QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(SHA256DigestTest, KeepsLeadingZerosAndUsesLowerCase)
{
    QByteArray bytes(32, '\0');
    bytes[0] = char(0x05);
    bytes[1] = char(0xAB);
    bytes[31] = char(0x0F);
    const QString hex = SHA256Digest{bytes}.hexString();
    EXPECT_EQ(hex.size(), 64);
    EXPECT_TRUE(hex.startsWith(QStringLiteral("05ab00")));
    EXPECT_TRUE(hex.endsWith(QStringLiteral("000f")));
}

namespace {

QString urlSafe(QString base64)
{
    base64.replace(u'+', u'-').replace(u'/', u'_');
    return base64;
}

}  // namespace

TEST(VerifyEd25519SignatureTest, AcceptsOnlyAnExactStrictSignatureUnderTheKey)
{
    test::TestKeys keys;
    test::TestKeys otherKeys;

    // A message whose signature uses '+' or '/', so the URL-safe spelling really differs.
    QByteArray data;
    QString signature;
    for (int i = 0; i < 100; ++i) {
        data = QByteArray("rule set ") + QByteArray::number(i);
        signature = keys.signBase64(data);
        if (signature.contains(u'+') || signature.contains(u'/'))
            break;
    }
    ASSERT_NE(urlSafe(signature), signature);

    QByteArray tampered = data;
    tampered[0] = char(tampered[0] ^ 0x01);
    const QByteArray shortSignature = keys.sign(data).left(63);

    struct Case {
        const char* what;
        QByteArray data;
        QString signature;
        QString key;
        bool valid;
    };
    const Case cases[] = {
        {"valid", data, signature, keys.publicKeyBase64(), true},
        {"trailing line break", data, signature + u'\n', keys.publicKeyBase64(), false},
        {"leading blank", data, u' ' + signature, keys.publicKeyBase64(), false},
        {"URL-safe alphabet", data, urlSafe(signature), keys.publicKeyBase64(), false},
        {"padding dropped", data, QString(signature).remove(u'='), keys.publicKeyBase64(), false},
        {"empty signature", data, QString(), keys.publicKeyBase64(), false},
        {"garbled text", data, QStringLiteral("not*base64!"), keys.publicKeyBase64(), false},
        {"63-byte signature", data, QString::fromLatin1(shortSignature.toBase64()), keys.publicKeyBase64(), false},
        {"one byte of data changed", tampered, signature, keys.publicKeyBase64(), false},
        {"signed by another key", data, otherKeys.signBase64(data), keys.publicKeyBase64(), false},
        {"empty data", QByteArray(), keys.signBase64(QByteArray()), keys.publicKeyBase64(), true},
        {"key of 31 bytes", data, signature, QString::fromLatin1(keys.publicKey().left(31).toBase64()), false},
        {"garbled key", data, signature, QStringLiteral("????"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verifyEd25519Signature(c.data, c.signature, c.key), c.valid) << c.what;
}

TEST(VerifyEd25519SignatureTest, BuiltInKeyRejectsSignaturesOfOtherKeys)
{
    test::TestKeys keys;
    const QByteArray data("promotions");
    const QString signature = keys.signBase64(data);
    ASSERT_TRUE(verifyEd25519Signature(data, signature, keys.publicKeyBase64()));
    EXPECT_FALSE(verifyEd25519Signature(data, signature));
    EXPECT_EQ(decodeBase64Strict(builtInPublicKeyBase64()).value_or(QByteArray()).size(), 32);
}
