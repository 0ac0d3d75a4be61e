#pragma once

#include <QString>

#include <optional>

#include "platform/home/AppPaths.h"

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

    Kind kind() const { return kind_; }
    bool isCurrent() const { return kind_ == Kind::current; }
    bool isAuthorized() const { return kind_ == Kind::authorized; }

    // The authorised folder; always absent for `current`.
    const std::optional<QString>& authorizedFolder() const { return folder_; }

    // True for `authorized` while nothing has been authorised: home-relative
    // actions then yield nothing and are incomplete.
    bool isUnauthorized() const { return kind_ == Kind::authorized && !folder_.has_value(); }

    // The folder "~" stands for: the process's home for `current`, the
    // authorised folder (possibly absent) otherwise.
    std::optional<QString> homeFolder() const
    {
        if (kind_ == Kind::current)
            return AppPaths::homeFolder();
        return folder_;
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
    HomeDirectoryScope(Kind kind, std::optional<QString> folder) : kind_(kind), folder_(std::move(folder)) {}

    Kind kind_;
    std::optional<QString> folder_;
};

}  // namespace tarnwick
