#include "platform/data/Crypto.h"

#include "BuildConfig.h"
#include "platform/fs/FdIo.h"
#include "platform/fs/NativePath.h"

#include <QFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace tarnwick {
namespace {

struct ContextPool {
    EVP_MD_CTX* spare = nullptr;
    ~ContextPool() { EVP_MD_CTX_free(spare); }
};
thread_local ContextPool pool;

// Configured at the first hash or signature check rather than at start, so a run that never hashes (the
// windowless report) does not read OpenSSL's configuration. The thread-local state that configuring leaves
// (an error-state mark) is freed at once, so it never belongs to a worker still running at exit.
void configureOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
        OPENSSL_thread_stop();
    });
}

}  // namespace

Sha256::Sha256()
{
    configureOnce();
    ctx_ = pool.spare ? std::exchange(pool.spare, nullptr) : EVP_MD_CTX_new();
}

Sha256::~Sha256()
{
    if (!pool.spare) {
        EVP_MD_CTX_reset(ctx_);
        pool.spare = ctx_;
    } else {
        EVP_MD_CTX_free(ctx_);
    }
}

void Sha256::update(const void* data, size_t size)
{
    if (!started_) {
        EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
        started_ = true;
    }
    if (size > 0)
        EVP_DigestUpdate(ctx_, data, size);
}

void Sha256::assign(const Sha256& other)
{
    if (&other == this)
        return;
    if (!other.started_) {
        EVP_MD_CTX_reset(ctx_);
        started_ = false;
        return;
    }
    started_ = EVP_MD_CTX_copy_ex(ctx_, other.ctx_) == 1;
}

QByteArray Sha256::finish()
{
    if (!started_)
        update(nullptr, 0);
    QByteArray out(32, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &length);
    started_ = false;
    return out;
}

QByteArray sha256(QByteArrayView data)
{
    Sha256 hash;
    hash.update(data);
    return hash.finish();
}

std::expected<QByteArray, QString> sha256File(const QString& path)
{
    const auto native = nativePath(path);
    if (!native)
        return std::unexpected(QString::fromLocal8Bit(std::strerror(EINVAL)));
    const int fd = ::open(native->constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(QString::fromLocal8Bit(std::strerror(errno)));
    Sha256 hash;
    static constexpr size_t kChunk = 1 << 20;
    QByteArray buffer(kChunk, Qt::Uninitialized);
    const bool whole = FdIo::readPieces(fd, buffer.data(), kChunk, [&](const char* data, size_t size) {
        hash.update(data, size);
        return true;
    });
    const int err = errno;
    ::close(fd);
    if (!whole)
        return std::unexpected(QString::fromLocal8Bit(std::strerror(err)));
    return hash.finish();
}

std::optional<QByteArray> decodeBase64Strict(QStringView text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool alphabet =
            (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/';
        if (c == u'=') {
            ++padding;
            continue;
        }
        if (!alphabet || padding > 0)
            return std::nullopt;
    }
    if (padding > 2)
        return std::nullopt;
    auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    return *result;
}

bool ed25519Verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    configureOnce();
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.data()), 32);
    if (!key)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), 64,
                               reinterpret_cast<const unsigned char*>(message.data()),
                               static_cast<size_t>(message.size())) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

QString builtInPublicKeyBase64()
{
    return QStringLiteral(TARNWICK_ED25519_PUBLIC_KEY);
}

}  // namespace tarnwick
