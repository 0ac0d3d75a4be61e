#include "BuildConfig.h"
#include "helper/HelperContext.h"
#include "helper/ListenerDelegate.h"
#include "helper/allowlist/HelperProtocol.h"
#include "ipc/IpcListener.h"
#include "platform/SysLog.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

// The client this helper serves and how long it stays without connections. Compiled in: the installed
// helper takes nothing from its environment or its arguments.
#ifndef TARNWICK_HELPER_ALLOWED_CLIENT
#define TARNWICK_HELPER_ALLOWED_CLIENT TARNWICK_INSTALLED_APP_PATH
#endif
#ifndef TARNWICK_HELPER_IDLE_EXIT_MS
#define TARNWICK_HELPER_IDLE_EXIT_MS 60000
#endif
#ifndef TARNWICK_HELPER_FRAME_TIMEOUT_MS
#define TARNWICK_HELPER_FRAME_TIMEOUT_MS 30000
#endif

using namespace tarnwick;

int main()
{
    std::signal(SIGPIPE, SIG_IGN);
    const Logger log(std::make_shared<SysLogSink>(QLatin1String(HelperProtocol::kServiceName)),
                     QStringLiteral("helper"));

    auto listener = IpcListener::listen(QLatin1String(HelperProtocol::kSocketPath), 0666);
    if (!listener) {
        std::fprintf(stderr, "pendrake-helper: %s\n", listener.error().toLocal8Bit().constData());
        return 1;
    }

    helper::ListenerDelegate::Settings settings;
    settings.peerRequirement.executablePath = QStringLiteral(TARNWICK_HELPER_ALLOWED_CLIENT);
    settings.contextFactory = [log](const IpcPeer& peer) {
        helper::HelperContext context;
        context.consoleUser = [uid = peer.uid] { return helper::consoleUserForPeer(uid); };
        context.log = log;
        return context;
    };
    settings.idleExitSeconds = std::chrono::milliseconds(TARNWICK_HELPER_IDLE_EXIT_MS);
    // Requests of other connections may still be running; end at once rather than run exit handlers
    // under them.
    settings.exitProcess = [] { ::_exit(0); };
    settings.log = log;
    const auto delegate = std::make_shared<helper::ListenerDelegate>(std::move(settings));

    (*listener)->setDelegate(delegate.get());
    (*listener)->setLimits({.frameTimeout = std::chrono::milliseconds(TARNWICK_HELPER_FRAME_TIMEOUT_MS)});
    (*listener)->resume();
    log.notice("pendrake-helper 已启动，监听 %{public}s", {QLatin1String(HelperProtocol::kServiceName)});
    for (;;)
        ::pause();
}
