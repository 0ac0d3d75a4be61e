#include "BuildConfig.h"
#include "helper/HelperContext.h"
#include "helper/ListenerDelegate.h"
#include "helper/PolkitAuthority.h"
#include "helper/allowlist/HelperProtocol.h"
#include "ipc/IpcListener.h"
#include "platform/system/SysLog.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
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
// Test builds also copy their log lines to standard error: a test machine may run no syslog daemon.
#ifndef TARNWICK_HELPER_LOG_TO_STDERR
#define TARNWICK_HELPER_LOG_TO_STDERR false
#endif

using namespace tarnwick;

namespace {

// polkit on the system bus. The installed helper always uses the compiled-in address: the environment a
// caller could hand it (DBUS_SYSTEM_BUS_ADDRESS included) is never read. Only the test build, which runs
// against a private bus, takes the address as its one argument.
std::shared_ptr<helper::Authority> authority(int argc, char** argv)
{
#ifdef TARNWICK_HELPER_BUS_FROM_ARGUMENT
    if (argc == 2) {
        helper::PolkitAuthority::Options options;
        options.busAddress = QString::fromLocal8Bit(argv[1]);
        return std::make_shared<helper::PolkitAuthority>(options);
    }
#endif
    return helper::systemAuthority();
}

constexpr char kUsage[] = "usage: pendrake-helper [--help | --version]\n"
                          "Started by systemd from pendrake-helper.socket, which hands it the listening socket.\n";

// --help and --version answer and end; any other start without the socket from the service manager is
// refused, so a helper run by hand never takes the system socket's place. Its exit status, or none to go on.
std::optional<int> answerCommandLine(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("pendrake-helper %s (%s)\n", TARNWICK_VERSION, TARNWICK_BUILD_NUMBER);
        return 0;
    }
#ifdef TARNWICK_HELPER_BUS_FROM_ARGUMENT
    const bool argumentsTaken = argc <= 2;
#else
    const bool argumentsTaken = argc == 1;
#endif
    if (!argumentsTaken || !qEnvironmentVariableIsSet("LISTEN_FDS")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const std::optional<int> status = answerCommandLine(argc, argv))
        return *status;
    std::signal(SIGPIPE, SIG_IGN);
    const std::shared_ptr<helper::Authority> polkit = authority(argc, argv);
    const Logger log(
        std::make_shared<SysLogSink>(QLatin1String(HelperProtocol::kServiceName), TARNWICK_HELPER_LOG_TO_STDERR),
        QStringLiteral("helper"));

    auto listener = IpcListener::adoptSystemdSocket();
    if (!listener) {
        std::fprintf(stderr, "pendrake-helper: %s\n", listener.error().toLocal8Bit().constData());
        return 1;
    }

    helper::ListenerDelegate::Settings settings;
    settings.peerRequirement.executablePath = QStringLiteral(TARNWICK_HELPER_ALLOWED_CLIENT);
    settings.contextFactory = [log, polkit](const IpcPeer& peer) {
        helper::HelperContext context;
        context.consoleUser = [uid = peer.uid] { return helper::consoleUserForPeer(uid); };
        context.authority = polkit;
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
