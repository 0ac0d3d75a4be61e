#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace tarnwick {

// A SHA-256 digest as computed by the platform's sha256().
struct SHA256Digest {
    QByteArray bytes;

    // Lowercase hex, two digits per byte in digest order, no separators.
    QString hexString() const;
};

// True only when `signatureBase64` (strict standard Base64, nothing trimmed) is a valid Ed25519
// signature of exactly `data` under the public key built into the application.
bool verifyEd25519Signature(QByteArrayView data, QStringView signatureBase64);

// The same check under `publicKeyBase64`, so tests can use a key pair made at run time.
bool verifyEd25519Signature(QByteArrayView data, QStringView signatureBase64, QStringView publicKeyBase64);

}  // namespace tarnwick
