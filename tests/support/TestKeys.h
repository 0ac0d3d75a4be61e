#pragma once
#include <QByteArray>
#include <QString>

namespace tarnwick::test {

// An Ed25519 key pair made at run time, so no private key is ever stored in the repository.
class TestKeys {
public:
    TestKeys();
    ~TestKeys();
    TestKeys(const TestKeys&) = delete;
    TestKeys& operator=(const TestKeys&) = delete;

    QByteArray publicKey() const;  // 32 raw bytes
    QString publicKeyBase64() const;
    QByteArray sign(const QByteArray& message) const;  // 64 raw bytes
    QString signBase64(const QByteArray& message) const;

private:
    void* key_;  // EVP_PKEY*
};

}  // namespace tarnwick::test
