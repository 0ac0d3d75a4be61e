#include "helper/Authority.h"

#include "ipc/IpcPeerProcess.h"

namespace tarnwick::helper {

AuthorizationResult authorizeRequest(const IpcPeer& peer, Authority& authority)
{
    const auto& process = peer.process;
    if (!process || !process->unchanged())
        return {false, QStringLiteral("peer process changed")};
    const AuthorizationSubject subject{peer.pid, peer.startTime, peer.uid};
    AuthorizationResult result =
        authority.checkAuthorization(subject, QLatin1String(kManageAction), [&] { return process->clientConnected(); });
    if (!result.authorized)
        return result;
    // The authority said yes; the reason the helper still says no keeps its answer beside it for the log.
    const auto refused = [&](const char* reason) {
        const QString why = QLatin1String(reason);
        return AuthorizationResult{false,
                                   result.detail.isEmpty() ? why : why + QStringLiteral(" after ") + result.detail};
    };
    if (!process->unchanged())
        return refused("peer process changed");
    if (!process->clientConnected())
        return refused("client gone");
    return result;
}

}  // namespace tarnwick::helper
