#pragma once

#include <QString>

#include <optional>

#include "platform/AppPaths.h"

namespace tarnwick {

// Which home folder a scan may use: the running process's own home, or (store
// edition) only the folder the user authorised, which may not be chosen yet.
class HomeDirectoryScope {
public:
    enum class Kind { authorized, current };

    static HomeDirectoryScope current() { return HomeDirectoryScope(Kind::current, std::nullopt); }
    static HomeDirectoryScope authorized(std::optional<QString> folder = std::nullopt)
    {
        return HomeDirectoryScope(Kind::authorized, std::move(folder));
    }

    Kind kind() const { return m_kind; }
    bool isCurrent() const { return m_kind == Kind::current; }
    bool isAuthorized() const { return m_kind == Kind::authorized; }

    // The authorised folder; always absent for `current`.
    const std::optional<QString>& authorizedFolder() const { return m_folder; }

    // True for `authorized` while nothing has been authorised: home-relative
    // actions then yield nothing and are incomplete.
    bool isUnauthorized() const { return m_kind == Kind::authorized && !m_folder.has_value(); }

    // The folder "~" stands for: the process's home for `current`, the
    // authorised folder (possibly absent) otherwise.
    std::optional<QString> homeFolder() const
    {
        if (m_kind == Kind::current)
            return AppPaths::homeFolder();
        return m_folder;
    }

    // Where a folder is needed anyway (filter values), the process's home
    // stands in for an absent authorised one.
    QString homeFolderOrProcessHome() const
    {
        if (auto folder = homeFolder())
            return *folder;
        return AppPaths::homeFolder();
    }

    bool operator==(const HomeDirectoryScope&) const = default;

private:
    HomeDirectoryScope(Kind kind, std::optional<QString> folder) : m_kind(kind), m_folder(std::move(folder)) {}

    Kind m_kind;
    std::optional<QString> m_folder;
};

}  // namespace tarnwick
