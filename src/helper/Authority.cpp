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
    if (!process->unchanged())
        return {false, QStringLiteral("peer process changed")};
    if (!process->clientConnected())
        return {false, QStringLiteral("client gone")};
    return result;
}

}  // namespace tarnwick::helper
