#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <expected>
#include <optional>

struct evp_md_ctx_st;

namespace tarnwick {

// Streaming SHA-256 on OpenSSL. Each thread reuses one digest context, so hashing many small files
// allocates nothing per file.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size);
    void update(QByteArrayView data) { update(data.data(), static_cast<size_t>(data.size())); }
    QByteArray finish();  // 32 raw bytes; the object can be reused afterwards
    // Takes the state of `other`: what it was fed, this continues from. Content that two files share up
    // to a point is hashed once.
    void assign(const Sha256& other);

private:
    evp_md_ctx_st* ctx_;
    bool started_ = false;
};

QByteArray sha256(QByteArrayView data);
std::expected<QByteArray, QString> sha256File(const QString& path);

// Standard Base64 only: alphabet A-Z a-z 0-9 + /, padded to a multiple of four; anything else fails.
std::optional<QByteArray> decodeBase64Strict(QStringView text);

// True only when `signature` (64 bytes) is a valid Ed25519 signature of `message` under `publicKey` (32 bytes).
bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

// The compiled-in public key of the vendor, as Base64 text.
QString builtInPublicKeyBase64();

}  // namespace tarnwick
