#pragma once

#include <QString>

#include <chrono>
#include <memory>

namespace tarnwick {

// The state of the helper's service, numbered like the platform values the settings compare with.
enum class HelperServiceStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// The helper's on-demand service: the socket unit that starts the root helper. Status only here;
// registration builds on the same backends.
class HelperServiceManager {
public:
    static inline const QString unitName = QStringLiteral("pendrake-helper.socket");

    virtual ~HelperServiceManager() = default;
    virtual HelperServiceStatus status() const = 0;

    // The backend of this machine: systemd when it is the running init, else the direct one.
    static std::shared_ptr<HelperServiceManager> system();
    static std::shared_ptr<HelperServiceManager> forMachine(bool systemdBooted);
};

// Asks systemd whether the socket unit is enabled.
class SystemdHelperServiceManager : public HelperServiceManager {
public:
    struct Tools {
        QString systemctl = QStringLiteral("/usr/bin/systemctl");  // absolute; run with argv, no shell
        QString unit = HelperServiceManager::unitName;
        std::chrono::milliseconds timeout{5000};
    };

    SystemdHelperServiceManager() = default;
    explicit SystemdHelperServiceManager(Tools tools) : tools_(std::move(tools)) {}

    // "enabled" or "enabled-runtime": enabled; no such unit: notFound; any other state: notRegistered.
    HelperServiceStatus status() const override;
    // The answer for one output of `systemctl is-enabled`.
    static HelperServiceStatus statusFromOutput(const QByteArray& standardOutput, const QByteArray& standardError);

    const Tools& tools() const { return tools_; }

protected:
    Tools tools_;
};

// Without systemd: the helper listens on its own socket once it runs as root.
class DirectHelperServiceManager : public HelperServiceManager {
public:
    struct Paths {
        QString socket;  // empty: the compiled-in helper socket
        QString helper;  // empty: the installed helper executable
    };

    DirectHelperServiceManager() = default;
    explicit DirectHelperServiceManager(Paths paths) : paths_(std::move(paths)) {}

    // A socket owned by root at the socket path: enabled; else the installed helper: notRegistered; else notFound.
    HelperServiceStatus status() const override;

    QString socketPath() const;
    QString helperPath() const;

protected:
    Paths paths_;
};

class FakeHelperServiceManager : public HelperServiceManager {
public:
    HelperServiceStatus current = HelperServiceStatus::notRegistered;
    mutable int statusCalls = 0;
    HelperServiceStatus status() const override
    {
        ++statusCalls;
        return current;
    }
};

}  // namespace tarnwick
