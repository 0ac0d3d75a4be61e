#pragma once
#include "ipc/IpcPeerCheck.h"

#include <QString>

#include <functional>
#include <memory>
#include <sys/types.h>

namespace tarnwick::helper {

// The one action every request that acts is authorised for.
inline constexpr char kManageAction[] = "com.hollisk.quorvane.authhelper.manage";

// The process a request is authorised for, as the authority identifies it.
struct AuthorizationSubject {
    pid_t pid = 0;
    unsigned long long startTime = 0;  // clock ticks since boot, as /proc/<pid>/stat gives it
    uid_t uid = 0;
};

// Polkit's answer for one request.
struct AuthorizationResult {
    bool authorized = false;
    QString detail;  // why not, for the log
};

// Decides whether a process may have the helper act for it.
class Authority {
public:
    virtual ~Authority() = default;
    // May wait while the user answers a password prompt. `stillWanted` is asked now and then while
    // waiting; once it says no, the check is withdrawn and the answer is no.
    virtual AuthorizationResult checkAuthorization(const AuthorizationSubject& subject, const QString& actionId,
                                                   const std::function<bool()>& stillWanted) = 0;
};

// polkit on the machine's system bus: what the installed helper asks.
std::shared_ptr<Authority> systemAuthority();

// Authorises one request that acts for a connected peer: the peer must still be the process that
// connected, before and after the authority answers, and still be connected once it has answered, so a
// client that gave up waiting is never acted for.
AuthorizationResult authorizeRequest(const IpcPeer& peer, Authority& authority);

}  // namespace tarnwick::helper
