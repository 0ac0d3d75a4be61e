/*
 * Sends requests to the privileged helper over IPC and turns its asynchronous answers into
 * blocking calls that return a value or an error. The first of reply, error and time-out goes
 * through a CompletionGate, which also closes the connection. A trash request goes furthest after
 * a broken connection: it pauses, tries again, then repairs the helper's registration at most once
 * per client and makes a last attempt, while snapshot calls stop after one retry. Registration is
 * a separate path that remembers the last build it asked for, so an unforced call does not ask
 * twice. As requests and prompts can block for long, the background variants run on their own
 * thread and post the outcome to the GUI thread.
 */
#include "cleanup/executor/HelperClient.h"

#include "BuildConfig.h"
#include "core/CancellationFlag.h"
#include "core/OperationLog.h"
#include "helper/allowlist/TrashPayload.h"
#include "platform/home/AppPaths.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "platform/fs/Trash.h"
#include "platform/system/Workers.h"

#include <QCoreApplication>
#include <QHash>
#include <QThread>

#include <condition_variable>
#include <future>
#include <optional>
#include <thread>

namespace tarnwick {
namespace {

const QString kSystem = QStringLiteral("system");
const QString kNoReply = QStringLiteral("no reply from helper");
const QString kInvalidReply = QStringLiteral("invalid reply from helper");

// Lets only the first outcome of a request through, and runs the connection's invalidation exactly once:
// with the first outcome, or when it is handed over after the outcome came. Shared by the request and its
// callbacks, which may outlive the wait.
template <class T>
class CompletionGate {
public:
    // True when this was the first outcome.
    bool finish(T value)
    {
        // Taken out under the lock but run without it: the mutex is not recursive, so an
        // invalidation that led back into this gate would deadlock if the lock were still held.
        std::function<void()> invalidation;
        {
            std::lock_guard lock(mutex_);
            if (claimed_)
                return false;
            // Claimed before the result exists, so a second outcome arriving while the
            // invalidation runs is already turned away.
            claimed_ = true;
            invalidation = std::move(invalidation_);
            invalidation_ = nullptr;
        }
        // Run before the result is published, so an invalidation already handed over has finished
        // by the time `wait` returns.
        if (invalidation)
            invalidation();
        {
            std::lock_guard lock(mutex_);
            result_ = std::move(value);
        }
        changed_.notify_all();
        return true;
    }

    // Works in either order. With no outcome yet, the invalidation is stored for `finish` to run;
    // if the outcome came first, it runs here at once. For example, a transport that replies
    // before it returns finishes the gate with nothing to invalidate, and the later hand-over then
    // closes the connection.
    void handOver(std::function<void()> invalidation)
    {
        {
            std::lock_guard lock(mutex_);
            if (!claimed_) {
                invalidation_ = std::move(invalidation);
                return;
            }
        }
        if (invalidation)
            invalidation();
    }

    // The outcome, or `onTimeout` when none came within `timeout` and nothing else came first.
    T wait(std::chrono::milliseconds timeout, T onTimeout)
    {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [this] { return result_.has_value(); })) {
            // `finish` takes the same mutex, so it must be free here. A reply may claim the gate
            // in this gap; the time-out value is then dropped, and the second wait, which has no
            // limit, lasts until the claimant has stored its result. The call can therefore run
            // past `timeout` by as long as the invalidation takes.
            lock.unlock();
            finish(std::move(onTimeout));
            lock.lock();
            changed_.wait(lock, [this] { return result_.has_value(); });
        }
        return *result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // True from the first outcome on, while `result_` is filled only after the invalidation has
    // run. Waiters must therefore test `result_`, not this flag.
    bool claimed_ = false;
    std::function<void()> invalidation_;
    std::optional<T> result_;
};

// Log lines go to the operation log, which belongs to the GUI thread: handed over, nobody waits for them.
void postLog(const HelperClient::Log& log, const QString& message)
{
    if (log) {
        // A given log is the GUI thread's, as the operation log is.
        QCoreApplication* app = QCoreApplication::instance();
        // Without an application object there is no event loop to post to, so the line is written
        // directly, as it is when the caller is already on the application's thread.
        if (!app || app->thread() == QThread::currentThread())
            log(kSystem, message);
        else
            postToGui(QPointer<QCoreApplication>(app), [log, message](QCoreApplication&) { log(kSystem, message); });
        return;
    }
    OperationLog::shared().post(kSystem, message);
}

}  // namespace

QString HelperTrashPayload::itemString() const
{
    // This string is both what the helper receives and the key `failuresByPath` looks up in the
    // reply, so it must come out the same each time for the same payload.
    return identity ? formatTrashPayload(path, *identity) : formatTrashPayload(path, device, inode);
}

// Takes each part of the reply whole or not at all, and ensures that every expected name ends up
// in `deleted` or `failures`. With a, b and c expected, deleted ["a"] and failures {"b": "busy"},
// c is added as a failure with kNoReply. With deleted ["a", 5], the whole list is dropped, and a
// counts as unanswered too. Names that were not expected are kept as they came.
HelperBatchResult parseHelperBatchReply(const QJsonObject& reply, const QStringList& expected)
{
    HelperBatchResult result;
    const QJsonValue deleted = reply.value(QLatin1String(HelperProtocol::kDeletedKey));
    if (deleted.isArray()) {
        QStringList names;
        bool strings = true;
        for (const QJsonValue& v : deleted.toArray()) {
            strings = strings && v.isString();
            names << v.toString();
        }
        if (strings)
            result.deleted = names;
    }
    const QJsonValue failures = reply.value(QLatin1String(HelperProtocol::kFailuresKey));
    if (failures.isObject()) {
        QMap<QString, QString> map;
        bool strings = true;
        const QJsonObject object = failures.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            strings = strings && it.value().isString();
            map.insert(it.key(), it.value().toString());
        }
        if (strings)
            result.failures = map;
    }
    for (const QString& name : expected)
        if (!result.deleted.contains(name) && !result.failures.contains(name))
            result.failures.insert(name, kNoReply);
    return result;
}

QString HelperClient::HelperError::errorDescription() const
{
    switch (kind) {
    case Case::registrationFailed: return QStringLiteral("特权助手注册失败：") + detail;
    case Case::connectionInvalidated: return QStringLiteral("特权助手连接中断");
    case Case::timedOut: return QStringLiteral("特权助手未在预期时间内响应");
    }
    return {};
}

QString HelperClient::description(const Error& error)
{
    if (const auto* helper = std::get_if<HelperError>(&error))
        return helper->errorDescription();
    // `std::get` throws for any other alternative, so a further error type in the variant needs
    // its own branch before this line.
    return std::get<IpcError>(error).description;
}

// Only a broken connection qualifies. A HelperError, the time-out included, does not: the helper
// may still be working on a request that timed out, so it is not sent a second time.
bool HelperClient::isRetryableXPCError(const Error& error)
{
    const auto* ipc = std::get_if<IpcError>(&error);
    return ipc && !ipc->untrustedServer &&
           (ipc->code == kIpcConnectionInterrupted || ipc->code == kIpcConnectionInvalid);
}

// Mapping to a HelperError also makes the error final: `isRetryableXPCError` refuses it, so
// `trash` neither tries again nor repairs the registration because of it.
HelperClient::Error HelperClient::fromIpcError(const IpcError& error)
{
    // A listener that is not root's is not the helper at all.
    if (error.untrustedServer)
        return HelperError::connectionInvalidated();
    return error;
}

HelperClient::HelperClient() : HelperClient(Configuration{}) {}

HelperClient::HelperClient(Configuration configuration) : config_(std::move(configuration)) {}

HelperClient& HelperClient::shared()
{
    // Never deleted, so background jobs that hold this instance by plain pointer can run until the
    // process ends.
    static HelperClient* instance = new HelperClient();
    return *instance;
}

QString HelperClient::buildNumber(const QString& compiled)
{
    return compiled.isEmpty() ? QStringLiteral("0") : compiled;
}

HelperServiceManager& HelperClient::services() const
{
    // The temporary shared_ptr dies with this statement, but the reference stays good because
    // `config_` or the static in `sharedServices` still owns the manager.
    return *sharedServices();
}

std::shared_ptr<HelperServiceManager> HelperClient::sharedServices() const
{
    // Initialised on the first call even when the configuration brings its own manager, because
    // this runs before the choice below.
    static const std::shared_ptr<HelperServiceManager> system = HelperServiceManager::system();
    return config_.services ? config_.services : system;
}

Defaults& HelperClient::defaults() const
{
    return config_.defaults ? *config_.defaults : Defaults::standard();
}

QString HelperClient::build() const
{
    // A configured build wins over the compiled one even if it is an empty string, which then
    // becomes "0".
    return buildNumber(config_.build.value_or(QStringLiteral(TARNWICK_BUILD_NUMBER)));
}

// Asks for registration only from notRegistered or notFound; any other status returns success at
// once, as does a build already asked for. Success therefore does not mean the helper is enabled,
// and callers read the status afterwards. With "42" stored, an unforced call from build "42" asks
// nothing, while build "43" stores its number and asks once. `asked` is only ever set to true, so
// the caller must start it at false.
std::expected<void, HelperClient::Error>
HelperClient::registerIfNeeded(bool force, const HelperServiceManager::Cancelled& cancelled, bool* asked)
{
    HelperServiceManager& manager = services();
    switch (manager.status()) {
    case HelperServiceStatus::notRegistered: break;
    case HelperServiceStatus::notFound:
        // A stale registration is cleared first; nobody waits for it.
        manager.unregister([](std::optional<HelperServiceError>) {});
        break;
    default: return {};
    }
    const QString current = build();
    const QString key = QLatin1String(defaultsKeyRequestedVersion);
    if (!force && defaults().string(key) == current)
        return {};
    // Stored before asking, so a failed request is not repeated for the same build unless forced.
    defaults().set(key, current);
    // Set before the request so that it holds even if registering fails; `enableInBackground`
    // relies on this to avoid a second prompt.
    if (asked)
        *asked = true;
    if (const auto registered = manager.registerService(cancelled); !registered) {
        log(QStringLiteral("helper.register.failed ") + registered.error().text);
        return std::unexpected(Error(HelperError::registrationFailed(registered.error().text)));
    }
    log(QStringLiteral("helper.registered build=") + current);
    return {};
}

// Asks for a registration without looking at the stored build or changing it. From
// requiresApproval or notFound the old registration is removed first, and this waits for the
// removal so the new request cannot overtake it. True means enabled already or the request went
// through, not that approval was given.
bool HelperClient::requestApproval(bool* asked, const HelperServiceManager::Cancelled& cancelled)
{
    HelperServiceManager& manager = services();
    const HelperServiceStatus status = manager.status();
    const auto failed = [this](const QString& text) {
        log(QStringLiteral("helper.approvalDialog.failed ") + text);
        return false;
    };
    switch (status) {
    case HelperServiceStatus::enabled: return true;
    case HelperServiceStatus::requiresApproval:
    case HelperServiceStatus::notFound:
        // Set before the removal, so a failure there also counts as asked and `enableInBackground`
        // does not open the settings on top of it.
        if (asked)
            *asked = true;
        if (const auto unregistered = manager.unregisterSync(); !unregistered)
            return failed(unregistered.error().text);
        break;
    case HelperServiceStatus::notRegistered: break;
    default: return false;
    }
    if (asked)
        *asked = true;
    if (const auto registered = manager.registerService(cancelled); !registered)
        return failed(registered.error().text);
    // Logs the status read at the start, which tells which path led here, not the state after
    // registering.
    log(QStringLiteral("helper.approvalDialog.requested status=") + QString::number(int(status)));
    return true;
}

namespace {

HelperServiceManager::Cancelled askedToStop(const std::shared_ptr<const CancellationFlag>& flag)
{
    // No flag gives an empty function, so whoever receives it must test it before calling.
    // Otherwise the lambda shares ownership of the flag, which keeps it alive for the whole
    // request.
    if (!flag)
        return {};
    return [flag] { return flag->isCancelled(); };
}

}  // namespace

// The job keeps `this` as a plain pointer, so the client must outlive it. `context` is only
// watched: `done` is not called if it is gone by the time the outcome is posted.
void HelperClient::registerInBackground(bool force, QObject* context, RegistrationDone done,
                                        std::shared_ptr<const CancellationFlag> cancelled)
{
    // A thread at once: the prompt may be up for minutes.
    Workers::runNow([this, force, context = QPointer<QObject>(context), done = std::move(done),
                     cancelled = std::move(cancelled)]() mutable {
        RegistrationOutcome outcome;
        outcome.result = registerIfNeeded(force, askedToStop(cancelled), &outcome.asked);
        // Read anew because a successful result may only mean that nothing had to be asked.
        outcome.status = services().status();
        postToGui(std::move(context), [done = std::move(done), outcome](QObject&) { done(outcome); });
    });
}

// Tries up to three steps, each only if the one before put nothing to the user: a forced
// registration, `requestApproval`, then the settings. From requiresApproval, for example, the
// first returns without asking, the second removes and registers again and sets `asked`, and the
// settings stay closed. `outcome.result` holds only the first step's result; the second shows
// through `asked` and the status.
void HelperClient::enableInBackground(QObject* context, RegistrationDone done,
                                      std::shared_ptr<const CancellationFlag> cancelled)
{
    Workers::runNow([this, context = QPointer<QObject>(context), done = std::move(done),
                     cancelled = std::move(cancelled)]() mutable {
        RegistrationOutcome outcome;
        const auto stop = askedToStop(cancelled);
        outcome.result = registerIfNeeded(true, stop, &outcome.asked);
        if (!outcome.asked && !(cancelled && cancelled->isCancelled())) {
            if (!requestApproval(&outcome.asked, stop) && !outcome.asked)
                (void)services().openApprovalSettings();
        }
        outcome.status = services().status();
        postToGui(std::move(context), [done = std::move(done), outcome](QObject&) { done(outcome); });
    });
}

// The steps hold a bare pointer to the manager, so they must not outlive this client. They
// register through the manager directly, so the stored build is neither consulted nor changed.
HelperClient::RepairSteps HelperClient::defaultRepairSteps()
{
    HelperServiceManager* manager = &services();
    RepairSteps steps;
    steps.isEnabled = [manager] { return manager->status() == HelperServiceStatus::enabled; };
    steps.unregister = [manager](std::function<void(std::optional<HelperServiceError>)> completion) {
        manager->unregister(std::move(completion));
    };
    steps.registerService = [manager]() { return manager->registerService(); };
    return steps;
}

QString HelperClient::trashFolder() const
{
    return Trash::homeTrashFolder(config_.home.isEmpty() ? AppPaths::homeFolder() : config_.home);
}

void HelperClient::log(const QString& message) const
{
    postLog(config_.log, message);
}

void HelperClient::sleepPause() const
{
    std::this_thread::sleep_for(config_.retryPause);
}

// Gives a fresh connection on each call, already resumed. Whoever opens it must see that it is
// invalidated, which callers do by passing that step to a gate; the stored closure also keeps the
// connection alive until an outcome comes.
std::shared_ptr<IpcConnection> HelperClient::openConnection() const
{
    // The reader waits on the socket for as long as the call may take: a thread at once, never one queued
    // behind the work that waits for its reply.
    auto connection = IpcConnection::create({config_.socketPath, HelperProtocol::interface(),
                                             config_.requirePrivilegedServer,
                                             [](std::function<void()> reader) { Workers::runNow(std::move(reader)); }});
    connection->resume();
    return connection;
}

// Turns the reply's keys from item strings back into paths; a key that matches no payload is used
// as the path itself. An item the reply does not name gets no entry and so does not count as
// failed, whereas `parseHelperBatchReply` treats silence as a failure.
HelperClient::TrashFailures HelperClient::failuresByPath(const QJsonObject& reply,
                                                         const QList<HelperTrashPayload>& payloads)
{
    QHash<QString, QString> pathOfItem;
    for (const HelperTrashPayload& payload : payloads)
        pathOfItem.insert(payload.itemString(), payload.path);
    TrashFailures result;
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        const QString path = pathOfItem.value(it.key(), it.key());
        // An entry that is not a text is no answer for its item: that item failed, it was not moved.
        result.insert(path, it.value().isString() ? it.value().toString() : kInvalidReply);
    }
    return result;
}

HelperClient::Invalidation HelperClient::xpcTrashTransport(const QString& trashDir, const QStringList& items,
                                                           ReplyHandler reply, ErrorHandler error)
{
    auto connection = openConnection();
    connection->call(
        QLatin1String(HelperProtocol::kTrashItemsSelector), QJsonArray{QJsonArray::fromStringList(items), trashDir},
        [reply](const QJsonValue& value) { reply(value.toObject()); },
        [error](const IpcError& e) { error(fromIpcError(e)); });
    return [connection] { connection->invalidate(); };
}

std::expected<HelperClient::TrashFailures, HelperClient::Error>
HelperClient::attemptTrash(const QList<HelperTrashPayload>& payloads)
{
    using Outcome = std::expected<TrashFailures, Error>;
    const QString home = config_.home.isEmpty() ? AppPaths::homeFolder() : config_.home;
    // A new account has no Trash yet, and the helper only checks the one it is given.
    Trash::ensureHomeTrash(home);
    const QString trashDir = Trash::homeTrashFolder(home);
    QStringList items;
    for (const HelperTrashPayload& payload : payloads)
        items << payload.itemString();

    auto gate = std::make_shared<CompletionGate<Outcome>>();
    // The payloads are captured by value because a reply may come after the wait has timed out and
    // the caller's list is gone. Its outcome is then refused by the gate.
    ReplyHandler onReply = [gate, payloads](const QJsonObject& reply) {
        gate->finish(failuresByPath(reply, payloads));
    };
    // The log function is copied: a late error may come after the client is gone.
    ErrorHandler onError = [gate, logTo = config_.log](const Error& error) {
        // Logged whether or not this error is the first outcome, so an error that follows a
        // time-out still leaves a line.
        postLog(logTo, QStringLiteral("helper.xpc.error ") + description(error));
        gate->finish(std::unexpected(error));
    };
    Invalidation invalidation = config_.transport ? config_.transport(trashDir, items, onReply, onError)
                                                  : xpcTrashTransport(trashDir, items, onReply, onError);
    // The transport may have answered before it returned its invalidation; the gate then runs it
    // right here.
    gate->handOver(std::move(invalidation));
    return gate->wait(config_.timeout, std::unexpected(Error(HelperError::timedOut())));
}

// Makes up to three attempts, each sending the whole list. If two end in a broken connection and
// the repair gives true, the third attempt's result is returned whatever it is. Failures of single
// items are part of a successful reply and cause no retry.
std::expected<HelperClient::TrashFailures, HelperClient::Error>
HelperClient::trash(const QList<HelperTrashPayload>& payloads)
{
    auto first = attemptTrash(payloads);
    if (first || !isRetryableXPCError(first.error()))
        return first;
    log(QStringLiteral("helper.xpc.retry ") + description(first.error()));
    sleepPause();
    auto second = attemptTrash(payloads);
    if (second || !isRetryableXPCError(second.error()))
        return second;
    {
        std::lock_guard lock(repairLock_);
        // Checked and set under one lock, so of several requests failing together only one
        // repairs; the others return their own second error without waiting for it. The flag stays
        // set even if the repair fails.
        if (registrationRepairAttempted_)
            return second;
        registrationRepairAttempted_ = true;
    }
    log(QStringLiteral("helper.registration.repair.start"));
    // Runs without the lock, since a repair may wait on a prompt and would hold up every other
    // failing request.
    const auto repaired =
        config_.registrationRepair ? config_.registrationRepair() : performRegistrationRepair(defaultRepairSteps());
    if (!repaired)
        return std::unexpected(repaired.error());
    // False means nothing was repaired because the helper is not enabled, so the connection error
    // is the one worth reporting.
    if (!*repaired)
        return second;
    return attemptTrash(payloads);
}

// Removes the registration and makes it anew, in that order, and only for an enabled helper. Gives
// false when it left everything alone, true when registered again, and an error when either step
// failed or the removal timed out.
std::expected<bool, HelperClient::Error> HelperClient::performRegistrationRepair(const RepairSteps& steps)
{
    if (!steps.isEnabled())
        return false;
    const auto failed = [this](const QString& text) -> std::expected<bool, Error> {
        log(QStringLiteral("helper.registration.repair.failed ") + text);
        return std::unexpected(Error(HelperError::registrationFailed(text)));
    };

    // The first of the service manager's answer and the time-out; the answer is an error or none.
    using Step = std::optional<HelperServiceError>;
    // The gate keeps an optional of this optional: an empty Step is a real answer meaning success,
    // while an empty outer one means no answer yet. No invalidation is handed over, so a time-out
    // ends only the wait, and a later answer is dropped.
    auto unregistered = std::make_shared<CompletionGate<Step>>();
    steps.unregister([unregistered](Step error) { unregistered->finish(std::move(error)); });
    const HelperServiceError late{HelperServiceError::Code::timedOut, HelperError::timedOut().errorDescription()};
    if (const Step error = unregistered->wait(config_.repairUnregisterTimeout, late))
        return failed(error->text);

    // On this request's own thread: the GUI thread is never waited for, and the prompt may take long.
    if (const auto result = steps.registerService(); !result)
        return failed(result.error().text);
    log(QStringLiteral("helper.registration.repair.succeeded"));
    return true;
}

// Makes a single attempt, and gives nullopt for a connection error and a time-out alike. A reply
// that is not an integer reads as 0, not as nullopt.
std::optional<qint64> HelperClient::protocolVersion()
{
    using Outcome = std::optional<qint64>;
    auto gate = std::make_shared<CompletionGate<Outcome>>();
    auto connection = openConnection();
    // Handed over before the call, so the connection is sure to be closed with the first outcome,
    // however early that comes.
    gate->handOver([connection] { connection->invalidate(); });
    connection->call(
        QLatin1String(HelperProtocol::kProtocolVersionSelector), {},
        [gate](const QJsonValue& value) { gate->finish(value.toInteger()); },
        [gate](const IpcError&) { gate->finish(std::nullopt); });
    return gate->wait(config_.versionTimeout, std::nullopt);
}

// One attempt on its own connection. An error means the call as a whole failed; a name that failed
// or went unanswered is reported inside the result, which is why `expected` travels with the
// callback.
std::expected<HelperBatchResult, HelperClient::Error> HelperClient::callBatch(std::chrono::milliseconds timeout,
                                                                              const QStringList& expected,
                                                                              const QString& selector,
                                                                              const QJsonArray& arguments)
{
    using Outcome = std::expected<HelperBatchResult, Error>;
    auto gate = std::make_shared<CompletionGate<Outcome>>();
    auto connection = openConnection();
    gate->handOver([connection] { connection->invalidate(); });
    connection->call(
        selector, arguments,
        [gate, expected](const QJsonValue& value) { gate->finish(parseHelperBatchReply(value.toObject(), expected)); },
        [gate](const IpcError& error) { gate->finish(std::unexpected(fromIpcError(error))); });
    return gate->wait(timeout, std::unexpected(Error(HelperError::timedOut())));
}

// Retries once after a broken connection and never repairs the registration. The second attempt
// sends all names again, and the result comes from its reply alone.
std::expected<HelperBatchResult, HelperClient::Error> HelperClient::deleteLocalSnapshots(const QStringList& names)
{
    const QString selector = QLatin1String(HelperProtocol::kDeleteLocalSnapshotsSelector);
    const QJsonArray arguments{QJsonArray::fromStringList(names)};
    auto first = callBatch(config_.snapshotTimeout, names, selector, arguments);
    if (first || !isRetryableXPCError(first.error()))
        return first;
    sleepPause();
    return callBatch(config_.snapshotTimeout, names, selector, arguments);
}

std::expected<QJsonObject, HelperClient::Error> HelperClient::listLocalSnapshots()
{
    // Both attempts go through this lambda so that each builds its own gate and connection: a gate
    // accepts one outcome only, and the first connection was invalidated along with its error.
    const auto call = [this]() -> std::expected<QJsonObject, Error> {
        using Outcome = std::expected<QJsonObject, Error>;
        auto gate = std::make_shared<CompletionGate<Outcome>>();
        auto connection = openConnection();
        gate->handOver([connection] { connection->invalidate(); });
        connection->call(
            QLatin1String(HelperProtocol::kListLocalSnapshotsSelector), {},
            [gate](const QJsonValue& value) { gate->finish(value.toObject()); },
            [gate](const IpcError& error) { gate->finish(std::unexpected(fromIpcError(error))); });
        return gate->wait(config_.snapshotTimeout, std::unexpected(Error(HelperError::timedOut())));
    };
    auto first = call();
    if (first || !isRetryableXPCError(first.error()))
        return first;
    sleepPause();
    return call();
}

}  // namespace tarnwick
