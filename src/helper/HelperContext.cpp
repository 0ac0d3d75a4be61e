#include "helper/HelperContext.h"

namespace tarnwick::helper {

std::optional<ConsoleUser> consoleUserForPeer(uid_t uid)
{
    if (uid == 0)
        return std::nullopt;
    auto account = UserAccounts::lookup(uid);
    if (!account || account->uid == 0)
        return std::nullopt;
    if (UserAccounts::sessionTrackingAvailable() && !UserAccounts::hasActiveSession(uid))
        return std::nullopt;
    return account;
}

}  // namespace tarnwick::helper
