/*
 * Keeps small secrets under a service and an account name, either as one file each on disk or in a
 * locked hash in memory. On disk, get, set and remove all build the path from folder() and
 * itemFileName(), so the three agree on where an item lies. Reading and removing first check the
 * folder with isOurFolder; writing gets it from AppPaths::privateFolder instead. In memory, an
 * entry can hold an error in place of a value.
 */
#include "platform/system/SecretStore.h"

#include "platform/home/AppPaths.h"
#include "platform/fs/AtomicWriter.h"
#include "platform/fs/StoredFile.h"

#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// A slash becomes %2F, so a name cannot reach into another folder: "a/b c" gives "a%2Fb%20c". The
// result is plain ASCII, which fromLatin1 takes over unchanged.
QString encodeName(const QString& name)
{
    return QString::fromLatin1(name.toUtf8().toPercentEncoding({}, {}));
}

// The folder counts only as a real folder of ours; anything else is left alone.
bool isOurFolder(const QByteArray& path, bool* missing)
{
    struct stat st {};
    // lstat looks at a link itself, so a link to a folder fails the S_ISDIR test below. Only
    // ENOENT counts as missing; a refused lookup (EACCES) must not pass for an empty store.
    if (::lstat(path.constData(), &st) != 0) {
        *missing = errno == ENOENT;
        return false;
    }
    *missing = false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

FileSecretStore::FileSecretStore(QString dataFolder) : dataFolder_(std::move(dataFolder)) {}

QString FileSecretStore::folder() const
{
    QString base = dataFolder_;
    if (base.isEmpty())
        base = AppPaths::dataFolder().value_or(AppPaths::preferredDataFolder());
    return base + QStringLiteral("/secrets");
}

QString FileSecretStore::itemFileName(const QString& service, const QString& account)
{
    // "." and "-" stay; "%" and "@" are encoded, so no name is "." or ".." and each pair has one name.
    return encodeName(service) + u'@' + encodeName(account);
}

std::expected<QByteArray, SecretStore::Error> FileSecretStore::get(const QString& service, const QString& account) const
{
    const QByteArray dir = QFile::encodeName(folder());
    bool missing = false;
    if (!isOurFolder(dir, &missing))
        return std::unexpected(missing ? Error::notFound : Error::unreadable);
    const auto value = StoredFile::read(QFile::decodeName(dir) + u'/' + itemFileName(service, account), maxSecretSize,
                                        StoredFile::Links::refuse);
    if (!value)
        return std::unexpected(value.error() == StoredFile::ReadError::missing ? Error::notFound : Error::unreadable);
    return *value;
}

std::expected<void, QString> FileSecretStore::set(const QString& service, const QString& account,
                                                  const QByteArray& value)
{
    // Checked before the folder is asked for, so a refused value touches nothing on disk; 4096
    // bytes still pass, 4097 do not.
    if (value.size() > maxSecretSize)
        return std::unexpected(QStringLiteral("secret too large"));
    const auto dir = AppPaths::privateFolder(folder());
    if (!dir)
        return std::unexpected(dir.error());
    // The writer renames over whatever has the name, a planted link included, and never opens it.
    return AtomicWriter::write(*dir + u'/' + itemFileName(service, account), value);
}

bool FileSecretStore::remove(const QString& service, const QString& account)
{
    const QByteArray dir = QFile::encodeName(folder());
    bool missing = false;
    // With no folder there is no item, which counts as removed; a folder that is not ours gives
    // false.
    if (!isOurFolder(dir, &missing))
        return missing;
    const QByteArray path = dir + '/' + QFile::encodeName(itemFileName(service, account));
    // unlink takes away a link itself, not its target.
    return ::unlink(path.constData()) == 0 || errno == ENOENT;
}

SecretStore& SecretStore::standard()
{
    static FileSecretStore instance;
    return instance;
}

std::expected<QByteArray, SecretStore::Error> MemorySecretStore::get(const QString& service,
                                                                     const QString& account) const
{
    QMutexLocker lock(&mutex_);
    const auto it = items_.constFind(key(service, account));
    if (it == items_.constEnd())
        return std::unexpected(Error::notFound);
    // The entry is itself an expected, so one put in by setUnreadable comes back as its error.
    return *it;
}

std::expected<void, QString> MemorySecretStore::set(const QString& service, const QString& account,
                                                    const QByteArray& value)
{
    QMutexLocker lock(&mutex_);
    // Tested before the insert, so a refused write leaves the old value in place.
    if (failWrites)
        return std::unexpected(QStringLiteral("write refused"));
    items_.insert(key(service, account), value);
    return {};
}

bool MemorySecretStore::remove(const QString& service, const QString& account)
{
    QMutexLocker lock(&mutex_);
    items_.remove(key(service, account));
    return true;
}

void MemorySecretStore::setUnreadable(const QString& service, const QString& account)
{
    QMutexLocker lock(&mutex_);
    items_.insert(key(service, account), std::unexpected(Error::unreadable));
}

}  // namespace tarnwick
