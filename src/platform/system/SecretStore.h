#pragma once
#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <expected>

namespace tarnwick {

// Small secrets of the user, each kept under a service and an account name (the keychain's generic
// passwords).
class SecretStore {
public:
    enum class Error { notFound, unreadable };
    static constexpr qsizetype maxSecretSize = 4096;

    virtual ~SecretStore() = default;
    // The item's value; notFound when there is none, unreadable when it may not be read.
    virtual std::expected<QByteArray, Error> get(const QString& service, const QString& account) const = 0;
    // Creates or replaces the item.
    virtual std::expected<void, QString> set(const QString& service, const QString& account,
                                             const QByteArray& value) = 0;
    // True when the item is gone afterwards, also when there was none.
    virtual bool remove(const QString& service, const QString& account) = 0;

    // The user's store, in the application's data folder.
    static SecretStore& standard();
};

// One 0600 file per item in the private folder "secrets" of the data folder. Links are never
// followed: a link in the item's place reads as unreadable and is replaced, not written through.
class FileSecretStore final : public SecretStore {
public:
    // `dataFolder` empty: the application's data folder, looked up at each use.
    explicit FileSecretStore(QString dataFolder = {});

    std::expected<QByteArray, Error> get(const QString& service, const QString& account) const override;
    std::expected<void, QString> set(const QString& service, const QString& account, const QByteArray& value) override;
    bool remove(const QString& service, const QString& account) override;

    // Where the item files lie: "secrets" in the data folder.
    QString folder() const;
    // The file name of an item: both names percent-encoded, joined by "@".
    static QString itemFileName(const QString& service, const QString& account);

private:
    QString dataFolder_;
};

// In memory, for tests; `failWrites` makes every set fail.
class MemorySecretStore final : public SecretStore {
public:
    std::expected<QByteArray, Error> get(const QString& service, const QString& account) const override;
    std::expected<void, QString> set(const QString& service, const QString& account, const QByteArray& value) override;
    bool remove(const QString& service, const QString& account) override;

    // Puts an item that reads as unreadable (a keychain item we may not decrypt).
    void setUnreadable(const QString& service, const QString& account);
    bool failWrites = false;

private:
    static QString key(const QString& service, const QString& account) { return service + u'\n' + account; }
    mutable QMutex mutex_;
    QHash<QString, std::expected<QByteArray, Error>> items_;
};

}  // namespace tarnwick
