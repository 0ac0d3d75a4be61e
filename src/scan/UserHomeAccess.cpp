#include "scan/UserHomeAccess.h"

#include "platform/Bookmark.h"
#include "platform/Defaults.h"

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
    : m_defaults(defaults), m_expectedHome(std::move(expectedHome)), m_bookmarkKey(std::move(bookmarkKey)),
      m_mounts(std::move(mounts))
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
    m_chooser = std::move(chooser);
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
    const std::optional<QString> expected = m_expectedHome ? m_expectedHome() : std::nullopt;
    if (!expected)
        return false;
    return standardised(path) == standardised(*expected);
}

void UserHomeAccess::saveBookmark(const QString& path)
{
    const auto data = m_mounts ? Bookmark::create(path, *m_mounts) : Bookmark::create(path);
    if (!data)
        return;
    m_defaults.set(m_bookmarkKey, *data);
}

void UserHomeAccess::setCurrentHome(const QString& path, bool accessing)
{
    std::optional<QString> previous;
    {
        QMutexLocker locker(&m_lock);
        previous = m_accessingHome;
        m_currentHome = standardised(path);
        m_accessingHome = accessing ? std::optional<QString>(path) : std::nullopt;
    }
    if (previous)
        Bookmark::stopAccessing(*previous);
}

std::optional<QString> UserHomeAccess::resolveStoredHome()
{
    {
        QMutexLocker locker(&m_lock);
        if (m_currentHome)
            return m_currentHome;
    }
    const std::optional<QByteArray> data = m_defaults.data(m_bookmarkKey);
    if (!data)
        return std::nullopt;
    const auto resolved = m_mounts ? Bookmark::resolve(*data, *m_mounts) : Bookmark::resolve(*data);
    if (!resolved) {
        m_defaults.remove(m_bookmarkKey);
        return std::nullopt;
    }
    const QString path = resolved->path;
    if (!matchesExpectedHome(path)) {
        m_defaults.remove(m_bookmarkKey);
        return std::nullopt;
    }
    if (!Bookmark::startAccessing(path)) {
        m_defaults.remove(m_bookmarkKey);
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
    const std::optional<QString> expected = m_expectedHome ? m_expectedHome() : std::nullopt;
    if (!expected || !m_chooser)
        return std::nullopt;
    const std::optional<QString> chosen = m_chooser->chooseFolder(*expected, QStringLiteral("home.mas.auth.message"),
                                                                  QStringLiteral("home.mas.auth.prompt"));
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    if (matchesExpectedHome(*chosen)) {
        saveBookmark(*chosen);
        setCurrentHome(*chosen, false);
        return chosen;
    }
    m_chooser->showMismatch(QStringLiteral("home.mas.auth.mismatch"));
    return std::nullopt;
}

}  // namespace tarnwick
