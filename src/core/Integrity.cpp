#include "core/Integrity.h"

#include "platform/data/Crypto.h"

namespace tarnwick {

QString SHA256Digest::hexString() const
{
    return QString::fromLatin1(bytes.toHex());
}

bool verifyEd25519Signature(QByteArrayView data, QStringView signatureBase64)
{
    return verifyEd25519Signature(data, signatureBase64, builtInPublicKeyBase64());
}

bool verifyEd25519Signature(QByteArrayView data, QStringView signatureBase64, QStringView publicKeyBase64)
{
    const auto key = decodeBase64Strict(publicKeyBase64);
    if (!key)
        return false;
    const auto signature = decodeBase64Strict(signatureBase64);
    if (!signature)
        return false;
    if (key->size() != 32 || signature->size() != 64)
        return false;
    return ed25519Verify(*key, data, *signature);
}

}  // namespace tarnwick
