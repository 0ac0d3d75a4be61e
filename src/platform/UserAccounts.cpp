#include "platform/UserAccounts.h"

#include <cstdlib>
#include <pwd.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <vector>

namespace tarnwick::UserAccounts {

std::optional<UserAccount> lookup(uid_t uid)
{
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_t(hint > 0 ? hint : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found)
            return std::nullopt;
        break;
    }
    const QString home = QString::fromLocal8Bit(entry.pw_dir ? entry.pw_dir : "");
    if (home.isEmpty())
        return std::nullopt;
    return UserAccount{QString::fromLocal8Bit(entry.pw_name), entry.pw_uid, entry.pw_gid, home};
}

bool sessionTrackingAvailable()
{
    // logind runs only on a system that systemd booted, and keeps this folder while it runs.
    return sd_booted() > 0 && ::access("/run/systemd/seats/", F_OK) == 0;
}

bool hasActiveSession(uid_t uid)
{
    char* state = nullptr;
    if (sd_uid_get_state(uid, &state) < 0 || !state)
        return false;
    const bool active = QByteArray(state) == "active";
    std::free(state);
    return active;
}

}  // namespace tarnwick::UserAccounts
