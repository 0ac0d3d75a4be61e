#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwick {

// The state of the helper's service, numbered like the platform values the settings compare with.
enum class HelperServiceStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

// Why registering, unregistering or asking for approval did not go through: the cause a caller tells apart,
// and the service manager's own words beside it.
struct HelperServiceError {
    enum class Code {
        noServiceManager,  // nothing manages services here: the helper is started by the system's own means
        badTools,          // pkexec or systemctl is not an absolute path, so neither is run
        notStarted,        // pkexec could not be started
        timedOut,          // no answer in time, the administrator's prompt included
        ended,             // pkexec was ended by a signal
        cancelled,         // the caller gave up while the prompt was up: pkexec was ended
        refused,           // the user declined, no agent could ask, or systemctl itself failed
    };
    Code code = Code::refused;
    QString text;

    static HelperServiceError refused(QString text) { return {Code::refused, std::move(text)}; }
    bool operator==(const HelperServiceError&) const = default;
};

// The helper's on-demand service: the socket unit that starts the root helper. Status only here;
// registration builds on the same backends.
class HelperServiceManager {
public:
    static inline const QString unitName = QStringLiteral("pendrake-helper.socket");

    virtual ~HelperServiceManager() = default;
    // Whether the helper is enabled, waits for approval, is only installed, or is absent.
    virtual HelperServiceStatus status() const = 0;

    // Registration.
    using Completion = std::function<void(std::optional<HelperServiceError> error)>;
    // Asked while a registration waits: true ends it (and the administrator's prompt) as cancelled.
    using Cancelled = std::function<bool()>;
    // Registers and starts the service; blocks until the service manager answered, so it is called off the
    // GUI thread.
    virtual std::expected<void, HelperServiceError> registerService(const Cancelled& cancelled = {}) = 0;
    // Unregisters without waiting; `completion` runs once the service manager answered, maybe on another thread.
    virtual void unregister(Completion completion) = 0;
    // Unregisters and waits for the service manager's answer.
    virtual std::expected<void, HelperServiceError> unregisterSync() = 0;
    // Brings up where the user approves the helper, without waiting for the answer.
    virtual std::expected<void, HelperServiceError> openApprovalSettings() = 0;

    // The backend of this machine: systemd when it is the running init, else the direct one.
    static std::shared_ptr<HelperServiceManager> system();
    // systemd's backend when `systemdBooted`, else the direct one.
    static std::shared_ptr<HelperServiceManager> forMachine(bool systemdBooted);
};

// Reads `manager`'s status on a worker, since systemctl may take seconds to answer, and hands it to `done` on
// the GUI thread unless `receiver` is gone by then. Called on the GUI thread.
void readStatusInBackground(std::shared_ptr<const HelperServiceManager> manager, QObject* receiver,
                            std::function<void(HelperServiceStatus)> done);

// Asks systemd whether the socket unit is enabled.
class SystemdHelperServiceManager : public HelperServiceManager {
public:
    struct Tools {
        QString systemctl = QStringLiteral("/usr/bin/systemctl");  // absolute; run with argv, no shell
        QString unit = HelperServiceManager::unitName;
        std::chrono::milliseconds timeout{5000};
        // Enabling and disabling the unit runs systemctl through pkexec: the administrator's prompt is the
        // user's approval of the helper. The prompt waits for the user, so it gets a time of its own.
        QString pkexec = QStringLiteral("/usr/bin/pkexec");
        std::chrono::milliseconds authorizationTimeout{300000};
    };

    SystemdHelperServiceManager() = default;
    explicit SystemdHelperServiceManager(Tools tools) : tools_(std::move(tools)) {}

    // "enabled" or "enabled-runtime": enabled; no such unit: notFound; any other state: notRegistered.
    HelperServiceStatus status() const override;
    // The answer for one output of `systemctl is-enabled`.
    static HelperServiceStatus statusFromOutput(const QByteArray& standardOutput, const QByteArray& standardError);

    // pkexec systemctl enable --now / disable --now <unit>. A refusal or a missing polkit agent (pkexec's
    // status 126 or 127) is the error with pkexec's message.
    std::expected<void, HelperServiceError> registerService(const Cancelled& cancelled = {}) override;
    void unregister(Completion completion) override;
    std::expected<void, HelperServiceError> unregisterSync() override;
    // Linux has no settings page for it: the registration's own prompt is where the user approves.
    std::expected<void, HelperServiceError> openApprovalSettings() override;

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

    // There is no service manager to ask: each fails with noServiceManager and this text.
    static inline const QString kNoServiceManager = QStringLiteral(
        "no service manager on this system: pendrake-helper must be started as root by the system's own means");
    std::expected<void, HelperServiceError> registerService(const Cancelled& cancelled = {}) override;
    void unregister(Completion completion) override;
    std::expected<void, HelperServiceError> unregisterSync() override;
    std::expected<void, HelperServiceError> openApprovalSettings() override;

    // The paths given, else the installed socket and helper.
    QString socketPath() const;
    QString helperPath() const;

protected:
    Paths paths_;
};

// A service manager for tests: a status to set, and the calls it was asked, in order.
class FakeHelperServiceManager : public HelperServiceManager {
public:
    // Read on the workers that ask for the status while tests set it.
    std::atomic<HelperServiceStatus> current = HelperServiceStatus::notRegistered;
    mutable std::atomic<int> statusCalls = 0;
    HelperServiceStatus status() const override
    {
        ++statusCalls;
        return current;
    }

    // Registration calls in order ("register", "unregister", "unregisterSync", "openApprovalSettings"),
    // each answered with the error set for it, or success. A successful registration enables the service.
    QStringList calls;
    std::optional<HelperServiceError> registerError, unregisterError, openError;
    // False: a registration that waits for the administrator's approval; the test enables the service.
    std::atomic<bool> enableOnRegister = true;
    // Runs the completion of unregister(); none: at once on the calling thread.
    std::function<void(Completion, std::optional<HelperServiceError>)> deliverUnregister;

    std::expected<void, HelperServiceError> registerService(const Cancelled& = {}) override
    {
        calls << QStringLiteral("register");
        if (registerError)
            return std::unexpected(*registerError);
        if (enableOnRegister)
            current = HelperServiceStatus::enabled;
        return {};
    }
    void unregister(Completion completion) override
    {
        calls << QStringLiteral("unregister");
        if (deliverUnregister)
            deliverUnregister(std::move(completion), unregisterError);
        else if (completion)
            completion(unregisterError);
    }
    std::expected<void, HelperServiceError> unregisterSync() override
    {
        calls << QStringLiteral("unregisterSync");
        if (unregisterError)
            return std::unexpected(*unregisterError);
        return {};
    }
    std::expected<void, HelperServiceError> openApprovalSettings() override
    {
        calls << QStringLiteral("openApprovalSettings");
        if (openError)
            return std::unexpected(*openError);
        return {};
    }
};

}  // namespace tarnwick
