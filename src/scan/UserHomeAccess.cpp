#include "scan/UserHomeAccess.h"

#include "platform/fs/Bookmark.h"
#include "platform/home/Defaults.h"

#include <QDir>
#include <QFile>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace tarnwick {

namespace {

QString standardised(const QString& path)
{
    return QDir::cleanPath(path);
}

}  // namespace

UserHomeAccess::UserHomeAccess(Defaults& defaults, ExpectedHome expectedHome, QString bookmarkKey,
                               std::shared_ptr<const MountInfo> mounts)
    : defaults_(defaults), expectedHome_(std::move(expectedHome)), bookmarkKey_(std::move(bookmarkKey)),
      mounts_(std::move(mounts))
{
}

UserHomeAccess::~UserHomeAccess() = default;

UserHomeAccess& UserHomeAccess::shared()
{
    static UserHomeAccess instance(Defaults::standard(), &UserHomeAccess::defaultExpectedHome,
                                   QStringLiteral("mas.userHome.bookmark"));
    return instance;
}

void UserHomeAccess::setChooser(std::shared_ptr<HomeFolderChooser> chooser)
{
    chooser_ = std::move(chooser);
}

std::optional<QString> UserHomeAccess::defaultExpectedHome()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        !*found->pw_dir)
        return std::nullopt;
    return standardised(QFile::decodeName(found->pw_dir));
}

bool UserHomeAccess::matchesExpectedHome(const QString& path) const
{
    const std::optional<QString> expected = expectedHome_ ? expectedHome_() : std::nullopt;
    if (!expected)
        return false;
    return standardised(path) == standardised(*expected);
}

void UserHomeAccess::saveBookmark(const QString& path)
{
    const auto data = mounts_ ? Bookmark::create(path, *mounts_) : Bookmark::create(path);
    if (!data)
        return;
    defaults_.set(bookmarkKey_, *data);
}

void UserHomeAccess::setCurrentHome(const QString& path, bool accessing)
{
    std::optional<QString> previous;
    {
        QMutexLocker locker(&lock_);
        previous = accessingHome_;
        currentHome_ = standardised(path);
        accessingHome_ = accessing ? std::optional<QString>(path) : std::nullopt;
    }
    if (previous)
        Bookmark::stopAccessing(*previous);
}

std::optional<QString> UserHomeAccess::resolveStoredHome()
{
    {
        QMutexLocker locker(&lock_);
        if (currentHome_)
            return currentHome_;
    }
    const std::optional<QByteArray> data = defaults_.data(bookmarkKey_);
    if (!data)
        return std::nullopt;
    const auto resolved = mounts_ ? Bookmark::resolve(*data, *mounts_) : Bookmark::resolve(*data);
    if (!resolved) {
        defaults_.remove(bookmarkKey_);
        return std::nullopt;
    }
    const QString path = resolved->path;
    if (!matchesExpectedHome(path)) {
        defaults_.remove(bookmarkKey_);
        return std::nullopt;
    }
    if (!Bookmark::startAccessing(path)) {
        defaults_.remove(bookmarkKey_);
        return std::nullopt;
    }
    if (resolved->isStale)
        saveBookmark(path);
    setCurrentHome(path, true);
    return path;
}

std::optional<QString> UserHomeAccess::authorize()
{
    if (auto home = resolveStoredHome())
        return home;
    const std::optional<QString> expected = expectedHome_ ? expectedHome_() : std::nullopt;
    if (!expected || !chooser_)
        return std::nullopt;
    const std::optional<QString> chosen = chooser_->chooseFolder(*expected, QStringLiteral("home.mas.auth.message"),
                                                                 QStringLiteral("home.mas.auth.prompt"));
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    if (matchesExpectedHome(*chosen)) {
        saveBookmark(*chosen);
        setCurrentHome(*chosen, false);
        return chosen;
    }
    chooser_->showMismatch(QStringLiteral("home.mas.auth.mismatch"));
    return std::nullopt;
}

}  // namespace tarnwick
