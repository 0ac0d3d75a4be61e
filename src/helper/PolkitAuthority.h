#pragma once
#include "helper/Authority.h"

#include <chrono>
#include <mutex>

namespace tarnwick::helper {

// The system bus the installed helper talks to. It is compiled in, never taken from the environment.
inline constexpr char kSystemBusAddress[] = "unix:path=/run/dbus/system_bus_socket";

// Asks polkit (org.freedesktop.PolicyKit1) over a D-Bus bus, with user interaction allowed. No answer
// within the time-out, no polkit, or a bus that cannot be reached: not authorised.
class PolkitAuthority : public Authority {
public:
    struct Options {
        QString busAddress = QLatin1String(kSystemBusAddress);
        // Long enough for a password prompt, short enough that the client, which waits 300 s for an acting
        // request, still sees the work done after the longest prompt.
        std::chrono::milliseconds timeout{180000};
        std::chrono::milliseconds pollInterval{100};  // how often `stillWanted` is asked
    };

    explicit PolkitAuthority(Options options);
    ~PolkitAuthority() override;
    PolkitAuthority(const PolkitAuthority&) = delete;
    PolkitAuthority& operator=(const PolkitAuthority&) = delete;

    AuthorizationResult checkAuthorization(const AuthorizationSubject& subject, const QString& actionId,
                                           const std::function<bool()>& stillWanted) override;

private:
    // The bus connection's name, connecting (again) when there is no live connection.
    std::optional<QString> connection(QString& error);

    Options options_;
    QString name_;
    std::mutex mutex_;
    bool connected_ = false;
};

}  // namespace tarnwick::helper
