#include "support/TestKeys.h"

#include <openssl/evp.h>

namespace tarnwick::test {

TestKeys::TestKeys()
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    key_ = key;
}

TestKeys::~TestKeys()
{
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

QByteArray TestKeys::publicKey() const
{
    QByteArray out(32, Qt::Uninitialized);
    size_t length = 32;
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), reinterpret_cast<unsigned char*>(out.data()), &length);
    return out;
}

QString TestKeys::publicKeyBase64() const
{
    return QString::fromLatin1(publicKey().toBase64());
}

QByteArray TestKeys::sign(const QByteArray& message) const
{
    QByteArray out(64, Qt::Uninitialized);
    size_t length = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.constData()), static_cast<size_t>(message.size()));
    EVP_MD_CTX_free(ctx);
    return out;
}

QString TestKeys::signBase64(const QByteArray& message) const
{
    return QString::fromLatin1(sign(message).toBase64());
}

}  // namespace tarnwick::test
