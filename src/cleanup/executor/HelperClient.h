#pragma once
#include "helper/allowlist/HelperProtocol.h"
#include "ipc/IpcConnection.h"
#include "platform/fs/FileIdentity.h"
#include "platform/system/HelperServiceManager.h"

#include <QJsonArray>
#include <QObject>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace tarnwick {

class CancellationFlag;

class Defaults;

// One item for the helper to move, with the identity the scan recorded.
struct HelperTrashPayload {
    QString path{};
    std::int64_t device = 0;
    std::uint64_t inode = 0;
    // The whole identity (its device and inode are the two above), when the scan took one with a time.
    std::optional<FileIdentity> identity{};

    static HelperTrashPayload of(const QString& path, const FileIdentity& identity)
    {
        return {path, identity.device, identity.inode, identity};
    }
    // "TWK3|<device>|<inode>|<stamp>|<path>" with the identity's type and time, so the helper can tell a
    // file written anew under the same inode number; "TWK2|<device>|<inode>|<path>" without.
    QString itemString() const;
    bool operator==(const HelperTrashPayload&) const = default;
};

// What a batch request (snapshot deletion, volume Trash) came back with.
struct HelperBatchResult {
    QStringList deleted;
    QMap<QString, QString> failures;
    bool operator==(const HelperBatchResult&) const = default;
};

// "deleted" and "failures" of a batch reply, each taken as empty when it is missing or of another shape;
// every expected name the reply names in neither gets "no reply from helper".
HelperBatchResult parseHelperBatchReply(const QJsonObject& reply, const QStringList& expected);

// The application's way to the privileged helper: registration of its service, and the four requests, each
// over a connection of its own with a time-out of its own. The requests block the calling thread until their
// outcome is known, so they run on worker threads, never on the GUI thread; several may run at once.
class HelperClient {
public:
    struct HelperError {
        enum class Case { registrationFailed, connectionInvalidated, timedOut };
        Case kind = Case::connectionInvalidated;
        QString detail;  // the reason a registration failed

        static HelperError registrationFailed(const QString& reason) { return {Case::registrationFailed, reason}; }
        static HelperError connectionInvalidated() { return {Case::connectionInvalidated, {}}; }
        static HelperError timedOut() { return {Case::timedOut, {}}; }

        // Fixed texts, not localised.
        QString errorDescription() const;
        bool operator==(const HelperError&) const = default;
    };

    // A request fails with one of the client's own errors or with a transport error of the socket.
    using Error = std::variant<HelperError, IpcError>;
    // The error's text for the log.
    static QString description(const Error& error);
    // The transport errors a new connection may cure: interrupted (4097) and invalid (4099). A server that is
    // not root is not one of them: it becomes connectionInvalidated.
    static bool isRetryableXPCError(const Error& error);
    // A transport error as a request's error: one from a server that is not root's is connectionInvalidated.
    static Error fromIpcError(const IpcError& error);

    // Trash failures keyed by the payload's path; empty when every item was moved.
    using TrashFailures = QMap<QString, QString>;

    using ReplyHandler = std::function<void(const QJsonObject&)>;
    using ErrorHandler = std::function<void(const Error&)>;
    using Invalidation = std::function<void()>;
    // The socket part of a trash attempt: sends the request and returns at once with the operation that
    // closes what it opened. The answer comes through one of the two handlers, on any thread, possibly before
    // the transport returns.
    using Transport = std::function<Invalidation(const QString& trashDir, const QStringList& items, ReplyHandler reply,
                                                 ErrorHandler error)>;
    // Renews the registration: true when it did and one more attempt is to be made.
    using RegistrationRepair = std::function<std::expected<bool, Error>()>;
    using Log = std::function<void(const QString& category, const QString& message)>;

    // Acting requests may wait for an administrator's password before the work starts, so they wait as
    // long as the helper allows for that.
    static constexpr std::chrono::milliseconds kActingTimeout{HelperProtocol::kActingRequestTimeoutMs};
    static constexpr std::chrono::milliseconds kBatchTimeout = kActingTimeout;

    struct Configuration {
        QString socketPath = QString::fromLatin1(HelperProtocol::kSocketPath);
        std::chrono::milliseconds timeout = kActingTimeout;  // one trash attempt
        std::chrono::milliseconds versionTimeout{HelperProtocol::kProtocolVersionTimeoutMs};
        std::chrono::milliseconds snapshotTimeout = kBatchTimeout;
        std::chrono::milliseconds retryPause{600};
        std::chrono::milliseconds repairUnregisterTimeout{8000};
        Transport transport;                             // none: the helper socket
        RegistrationRepair registrationRepair;           // none: performRegistrationRepair on the service manager
        std::shared_ptr<HelperServiceManager> services;  // none: the system's
        Defaults* defaults = nullptr;                    // none: the standard defaults
        QString home;                                    // empty: the user's home folder
        std::optional<QString> build;                    // none: the compiled-in build number
        Log log;                                         // none: the operation log, on the GUI thread
        // Tests talk to listeners of their own user; the installed client always requires root.
        bool requirePrivilegedServer = true;
    };

    HelperClient();  // the installed helper, with every default above
    explicit HelperClient(Configuration configuration);
    HelperClient(const HelperClient&) = delete;
    HelperClient& operator=(const HelperClient&) = delete;

    // The application's one client, on the defaults; it lives as long as the process.
    static HelperClient& shared();

    static constexpr char plistName[] = "com.hollisk.quorvane.authhelper.plist";
    static constexpr char serviceName[] = "com.hollisk.quorvane.authhelper";
    static constexpr char defaultsKeyRequestedVersion[] = "helper.autoRequestBuild";

    // The build number as registration counts it: the given text, "0" when empty.
    static QString buildNumber(const QString& compiled);

    // Registers the helper's service when its status and the build stored by the last automatic request call
    // for it (at most once per build unless forced). Blocks on the service manager and the administrator's
    // prompt, so it runs off the GUI thread (registerInBackground). `asked` tells whether a registration,
    // and with it the prompt, was asked for; `cancelled` ends a prompt that is up.
    std::expected<void, Error> registerIfNeeded(bool force, const HelperServiceManager::Cancelled& cancelled = {},
                                                bool* asked = nullptr);
    // Registers anew so the user is asked again: true when the service is enabled or the request was made.
    bool requestApproval(bool* asked = nullptr, const HelperServiceManager::Cancelled& cancelled = {});

    // What a registration in the background came to: its outcome, whether the user was asked, and the
    // service's status read after it.
    struct RegistrationOutcome {
        std::expected<void, Error> result;
        bool asked = false;
        HelperServiceStatus status = HelperServiceStatus::notRegistered;
    };
    using RegistrationDone = std::function<void(const RegistrationOutcome&)>;
    // registerIfNeeded on a thread of its own; `done` on the GUI thread, unless `context` is gone by then.
    // The client outlives the work, as it outlives every request it sends.
    void registerInBackground(bool force, QObject* context, RegistrationDone done,
                              std::shared_ptr<const CancellationFlag> cancelled = {});
    // The user's request to enable the helper: a forced registration; when that asked nothing, the approval
    // request; when that too asked nothing and failed, the approval settings. One prompt at the most: a
    // refusal is the user's answer, not a reason to ask again.
    void enableInBackground(QObject* context, RegistrationDone done,
                            std::shared_ptr<const CancellationFlag> cancelled = {});

    // The configured service manager, else the system's.
    HelperServiceManager& services() const;
    // The same, for work off the GUI thread to hold.
    std::shared_ptr<HelperServiceManager> sharedServices() const;

    // The user's Trash folder as sent to the helper.
    QString trashFolder() const;

    // Moves the items into the user's Trash: up to three attempts, with a pause before the second and a
    // registration repair (once per client) before the third.
    std::expected<TrashFailures, Error> trash(const QList<HelperTrashPayload>& payloads);
    // One of those attempts: makes the home Trash when it is missing, then one request within `timeout`.
    std::expected<TrashFailures, Error> attemptTrash(const QList<HelperTrashPayload>& payloads);

    // The helper's protocol version; none when it cannot be reached or does not answer in time.
    std::optional<qint64> protocolVersion();

    // One batch request (its reply is {"deleted", "failures"}) over a connection of its own.
    std::expected<HelperBatchResult, Error> callBatch(std::chrono::milliseconds timeout, const QStringList& expected,
                                                      const QString& selector, const QJsonArray& arguments);
    // Names the reply leaves out fail with "no reply from helper"; one retry after a transport error.
    std::expected<HelperBatchResult, Error> deleteLocalSnapshots(const QStringList& names);
    // The helper's listing of the snapshots only root may read (its shape is checked by the transport); one retry
    // after a transport error.
    std::expected<QJsonObject, Error> listLocalSnapshots();

    // The steps of a registration repair, so each can be replaced.
    struct RepairSteps {
        std::function<bool()> isEnabled;
        // Calls its completion (with an error, or none) once the service manager answered.
        std::function<void(std::function<void(std::optional<HelperServiceError>)>)> unregister;
        // Run on the repair's own thread: it may wait for the administrator's prompt.
        std::function<std::expected<void, HelperServiceError>()> registerService;
    };
    // The steps on services().
    RepairSteps defaultRepairSteps();
    // Unregisters (waiting `repairUnregisterTimeout` at most) and registers again, when the service is
    // enabled; true when it was renewed, false when it was not enabled, an error when a step failed.
    std::expected<bool, Error> performRegistrationRepair(const RepairSteps& steps);

    // A trash reply's failures, keyed by the path of the payload each names; an entry that is not a text
    // fails its item as an invalid reply.
    static TrashFailures failuresByPath(const QJsonObject& reply, const QList<HelperTrashPayload>& payloads);

    // The socket transport used when no other is configured.
    Invalidation xpcTrashTransport(const QString& trashDir, const QStringList& items, ReplyHandler reply,
                                   ErrorHandler error);

private:
    // A connection to the socket, resumed, its reader on a worker thread.
    std::shared_ptr<IpcConnection> openConnection() const;
    void log(const QString& message) const;
    Defaults& defaults() const;
    QString build() const;
    void sleepPause() const;

    Configuration config_;
    std::mutex repairLock_;
    bool registrationRepairAttempted_ = false;
};

}  // namespace tarnwick
