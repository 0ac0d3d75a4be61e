/*
 * Carries out a confirmed uninstall. The app is quit first, then its bundle is removed, and its
 * data follows only if the bundle went or was not selected; otherwise the data is recorded as
 * kept. One RunState passes through the chain of callbacks, and its outcomes tell which entries
 * are settled. Items the user can move are handled before those that need the helper. All ways
 * through the run end in finishRun(), which writes the log, publishes the result and completes the
 * future that perform() returned.
 */
#include "uninstaller/UninstallRunFlow.h"

#include "uninstaller/UninstallStateHolder.h"
#include "uninstaller/UninstallStoreSupport.h"

#include "cleanup/executor/HelperClient.h"
#include "platform/data/Format.h"
#include "apps/RunningApps.h"
#include "uninstaller/SystemPackages.h"
#include "platform/fs/Trash.h"

#include <QPromise>
#include <QTimer>

#include <algorithm>

namespace tarnwick {

using namespace uninstallsupport;

namespace {

// Turns a footprint entry into the form the cleaner takes. The whole size counts as reclaimable.
ScanEngine::MatchedFile matchedFile(const FootprintEntry& entry)
{
    ScanEngine::MatchedFile file;
    file.url = QUrl::fromLocalFile(entry.path);
    file.path = entry.path;
    file.sizeBytes = entry.sizeBytes;
    file.logicalBytes = 0;
    file.reclaimableBytes = entry.sizeBytes;
    file.isDirectory = entry.isDirectory;
    // As the scan found it: an item replaced since, even under the same inode number, is not moved.
    file.fileIdentity = entry.identity;
    return file;
}

// The cleaner for runs where the dependencies give none. It passes both ways of removal on to one
// executor made for the given home folder.
class ExecutorCleaner final : public UninstallCleaner {
public:
    explicit ExecutorCleaner(const QString& home) : executor_(CleanExecutor::Dependencies{.home = home}) {}
    CleanResult clean(const QList<ScanEngine::MatchedFile>& files, const QString& trashDirectory) override
    {
        return executor_.clean(files, trashDirectory, &CleanExecutor::permanentlyRemoveItem);
    }
    CleanResult trashViaHelper(const QList<ScanEngine::MatchedFile>& files, HelperClient& client) override
    {
        return executor_.trashViaHelper(files, client);
    }

private:
    CleanExecutor executor_;
};

}  // namespace

// What one run knows, shared by its callbacks and kept alive by them. Workers get copies of what
// they need instead of this object, so the callbacks can change it without a lock.
struct UninstallRunFlow::RunState {
    // The entries the run answers for. The bundle is taken out when the app would not quit, so it
    // is neither moved nor logged as an item.
    QList<FootprintEntry> working;
    AppFootprint footprint;
    QString appPath;
    QString bundleID;
    bool quit = true;
    // Messages by path. The app's own path may be in here without a matching entry, when quitting
    // failed.
    QMap<QString, QString> failures;
    // The result word by path. An entry listed here is settled, and pick() no longer returns it.
    QHash<QString, QString> outcomes;
    int cleaned = 0;
    qint64 freed = 0;
    std::shared_ptr<UninstallCleaner> cleaner;
    std::shared_ptr<const AppRemover> remover;
    UninstallAppRemoval removal = UninstallAppRemoval::none;
    QPromise<void> finished;

    // Picks the unsettled entries of one sort: bundles or the rest, and with admin given only
    // those that need the helper or only those that don't. For example, pick(false, true) gives
    // the data that needs the helper, while pick(true) gives all bundles.
    QList<FootprintEntry> pick(bool appBundle, std::optional<bool> admin = std::nullopt) const
    {
        QList<FootprintEntry> out;
        for (const FootprintEntry& entry : working)
            if ((entry.kind == FootprintKind::appBundle) == appBundle && (!admin || entry.needsAdmin == *admin) &&
                !outcomes.contains(entry.path))
                out.append(entry);
        return out;
    }
    // Writes to both maps, so that the entry has a reason for the result and is also settled.
    void fail(const FootprintEntry& entry, const QString& message)
    {
        failures.insert(entry.path, message);
        outcomes.insert(entry.path, QStringLiteral("failed"));
    }

    void merge(const QList<FootprintEntry>& group, const CleanResult& outcome)
    {
        // All failures are taken over, including any whose path is not an entry of the group.
        for (auto it = outcome.failures.cbegin(); it != outcome.failures.cend(); ++it)
            failures.insert(it.key(), it.value());
        // An entry without a failure under its own path counts as trashed.
        for (const FootprintEntry& entry : group)
            outcomes.insert(entry.path, outcome.failures.contains(entry.path) ? QStringLiteral("failed")
                                                                              : QStringLiteral("trashed"));
        // These sums come from the cleaner's own report, not from the sizes in the group.
        cleaned += outcome.cleanedCount;
        freed += outcome.freedBytes;
    }
};

UninstallRunFlow::UninstallRunFlow(UninstallContext& context, UninstallStateHolder& state)
    : context_(context), state_(state)
{
}

UninstallRunFlow::~UninstallRunFlow() = default;

const UninstallState& UninstallRunFlow::state() const
{
    return state_.state();
}

void UninstallRunFlow::confirm()
{
    if (!state().canUninstall())
        return;
    // The selection is fixed here, before the phase changes, so later changes to the ticks don't
    // reach the run.
    const QList<FootprintEntry> entries = state().selectedEntries();
    state_.update([](UninstallState& s) { s.phase = UninstallPhase::uninstalling; });
    const QString bundleID = state().footprint->app.bundleID;
    // This path is later the key for finding out whether the bundle failed, so it has to match the
    // path of the bundle's entry.
    const QString appPath = state().footprint->app.url;
    // Summed from the scan and used for the log alone; the result shown at the end counts what was
    // really removed.
    qint64 bytes = 0;
    for (const FootprintEntry& entry : entries)
        bytes += entry.sizeBytes;
    context_.log(QStringLiteral("clean"),
                 QStringLiteral("uninstall.confirmed app=%1 path=%2 items=%3 bytes=%4 helper=%5")
                     .arg(bundleID, appPath, QString::number(entries.size()), QString::number(bytes),
                          boolText(state().helperReady)));
    // The run starts as a task of its own; the confirmation returns at once.
    QTimer::singleShot(0, this,
                       [this, hold = context_.hold(), entries, footprint = *state().footprint, appPath, bundleID] {
                           perform(entries, footprint, appPath, bundleID);
                       });
}

// Sets up the run and returns its future at once. The beginWork() here is closed by finishRun(),
// which also completes the future, so a new way out of the chain must go through there.
QFuture<void> UninstallRunFlow::perform(const QList<FootprintEntry>& entries, const AppFootprint& footprint,
                                        const QString& appPath, const QString& bundleID)
{
    auto run = std::make_shared<RunState>();
    run->working = entries;
    run->footprint = footprint;
    run->appPath = appPath;
    run->bundleID = bundleID;
    const std::shared_ptr<UninstallCleaner>& given = context_.dependencies().cleaner;
    run->cleaner = given ? given : std::make_shared<ExecutorCleaner>(context_.home());
    run->finished.start();
    QFuture<void> finished = run->finished.future();
    context_.beginWork();

    const auto afterQuit = [this, hold = context_.hold(), run](bool quit) {
        run->quit = quit;
        if (!quit) {
            // The bundle leaves the list before keepWithApp() runs, so it isn't given the text for
            // kept data. Its failure is entered under the app's path with the quit message
            // instead.
            run->working.removeIf([](const FootprintEntry& e) { return e.kind == FootprintKind::appBundle; });
            run->failures.insert(run->appPath, bundleText(QStringLiteral("uninstall.quitFailed")));
            // The app stays, so its footprint stays with it.
            keepWithApp(run);
            return;
        }
        removeApp(run);
    };
    const bool hasBundle = std::any_of(entries.cbegin(), entries.cend(),
                                       [](const FootprintEntry& e) { return e.kind == FootprintKind::appBundle; });
    // With only data selected the app stays, so it isn't asked to quit and the run goes straight
    // on.
    if (hasBundle)
        whenReady(quitApp(footprint.app), this, afterQuit);
    else
        afterQuit(true);
    return finished;
}

namespace {

// Words a failed removal for the user. Where other packages need this one, their names are joined,
// so a and b read "a, b"; with no names the tool's own detail fills the place.
QString removalText(const AppRemover::Error& error, const AppInventory::AppRecord& app)
{
    using Kind = AppRemover::Error::Kind;
    const QString package = SystemPackages::nameOf(app.source.packageId);
    switch (error.kind) {
    case Kind::flatpakFailed:
        return formatLocalized(bundleText(QStringLiteral("uninstall.error.flatpakFailed")), {error.detail});
    case Kind::packageNeeded:
        return formatLocalized(
            bundleText(QStringLiteral("uninstall.error.packageNeeded")),
            {package, error.dependents.isEmpty() ? error.detail : error.dependents.join(QStringLiteral(", "))});
    case Kind::packageEssential:
        return formatLocalized(bundleText(QStringLiteral("uninstall.error.packageEssential")), {package});
    case Kind::packageFailed:
        return formatLocalized(bundleText(QStringLiteral("uninstall.error.packageFailed")), {package, error.detail});
    case Kind::noPackageManager:
        return formatLocalized(bundleText(QStringLiteral("uninstall.error.noPackageManager")), {package});
    }
    // Reached only by a kind that the switch doesn't list.
    return error.detail;
}

}  // namespace

// The app goes first, and only once everything it needs is ready: what it leaves goes only after it.
void UninstallRunFlow::removeApp(std::shared_ptr<RunState> run)
{
    using AppInventory::AppKind;
    const QList<FootprintEntry> appEntries = run->pick(true);
    // No bundle was selected, so there is nothing the data has to wait for. Passing true lets the
    // data go although no app was removed.
    if (appEntries.isEmpty()) {
        afterAppRemoval(run, true);
        return;
    }
    const Record& app = run->footprint.app;
    // Apps from Flatpak or a package are removed by their own tool and not moved to the Trash, so
    // that the tool's records stay in step with the disk.
    if (app.source.kind == AppKind::flatpak || app.source.kind == AppKind::package) {
        const std::shared_ptr<const AppRemover> remover = context_.sharedRemover();
        // The capture copies the record although app is a reference, so the worker doesn't read
        // from the run.
        auto removing = Workers::compute(
            [remover, app]() -> std::expected<void, AppRemover::Error> {
                // A failed preparation is returned as the result, and remove() is not called.
                if (auto ready = remover->prepare(app); !ready)
                    return ready;
                return remover->remove(app);
            },
            WorkPriority::utility);
        whenReady(std::move(removing), this,
                  [this, hold = context_.hold(), run, appEntries](const std::expected<void, AppRemover::Error>& done) {
                      const Record& app = run->footprint.app;
                      const bool flatpak = app.source.kind == AppInventory::AppKind::flatpak;
                      // The tool gives one answer for the whole app, so it applies to each bundle
                      // entry alike.
                      for (const FootprintEntry& entry : appEntries) {
                          if (!done) {
                              run->fail(entry, removalText(done.error(), app));
                              continue;
                          }
                          run->outcomes.insert(entry.path,
                                               flatpak ? QStringLiteral("uninstalled") : QStringLiteral("removed"));
                          // What the tool removed counts with what went to the Trash.
                          ++run->cleaned;
                          run->freed += entry.sizeBytes;
                      }
                      if (done)
                          run->removal = flatpak ? UninstallAppRemoval::flatpak : UninstallAppRemoval::packageManager;
                      afterAppRemoval(run, bool(done));
                  });
        return;
    }
    // The helper is made ready before the first move. Otherwise part of the app could be in the
    // Trash by the time the administrator refuses.
    whenHelperReady(run, run->pick(true, true), [this, hold = context_.hold(), run](bool ready) {
        // Nothing moves while the app itself could not.
        if (!ready) {
            // whenHelperReady() has already failed the entries that need the helper; the others
            // are now marked as kept.
            keepWithApp(run);
            return;
        }
        // The two groups go one after the other, and an empty one is skipped. The second pick is
        // made inside the callback, after the first group's outcomes are in.
        runGroup(run, run->pick(true, false), Way::userTrash, [this, hold, run] {
            runGroup(run, run->pick(true, true), Way::helper, [this, hold, run] {
                // The bundle counts as removed when no failure stands under the app's path.
                const bool removed = !run->failures.contains(run->appPath);
                const bool byHelper =
                    std::any_of(run->working.cbegin(), run->working.cend(), [](const FootprintEntry& e) {
                        return e.kind == FootprintKind::appBundle && e.needsAdmin;
                    });
                // One bundle entry that needed the helper is enough to name the helper as the way
                // of removal.
                if (removed)
                    run->removal = byHelper ? UninstallAppRemoval::helper : UninstallAppRemoval::trash;
                afterAppRemoval(run, removed);
            });
        });
    });
}

// Decides what happens to the data. After a failed removal it stays, so that the app still finds
// its settings; otherwise the user's own items go first, and then those for the helper.
void UninstallRunFlow::afterAppRemoval(std::shared_ptr<RunState> run, bool removed)
{
    if (!removed) {
        keepWithApp(run);
        return;
    }
    runGroup(run, run->pick(false, false), Way::userTrash, [this, hold = context_.hold(), run] { runAdminGroup(run); });
}

// Ends a run in which the app stays. Entries with an outcome keep their own message, so a bundle
// that failed for want of the helper still says so.
void UninstallRunFlow::keepWithApp(std::shared_ptr<RunState> run)
{
    const QString kept = bundleText(QStringLiteral("uninstall.error.keptWithApp"));
    for (const FootprintEntry& entry : run->working)
        if (!run->outcomes.contains(entry.path))
            run->fail(entry, kept);
    finishRun(run);
}

// Sends one group to the cleaner on a worker and calls next when the outcome is in. An empty group
// calls next at once, within this call, so callers can chain groups without checking them.
void UninstallRunFlow::runGroup(std::shared_ptr<RunState> run, QList<FootprintEntry> group, Way way,
                                std::function<void()> next)
{
    if (group.isEmpty()) {
        next();
        return;
    }
    QList<ScanEngine::MatchedFile> files;
    for (const FootprintEntry& entry : group)
        files.append(matchedFile(entry));
    // The pointer carries the choice into the worker: with a client the helper moves the files,
    // without one the cleaner does it itself. The helper belongs to the context.
    HelperClient* client = way == Way::helper ? &context_.helper() : nullptr;
    const QString trash = way == Way::userTrash ? Trash::userTrashFolder(context_.home()) : QString();
    auto sent = Workers::compute(
        [cleaner = run->cleaner, files, client, trash] {
            return client ? cleaner->trashViaHelper(files, *client) : cleaner->clean(files, trash);
        },
        WorkPriority::utility);
    whenReady(std::move(sent), this, [run, group, next](const CleanResult& outcome) {
        // Merged before next runs, since the following step picks its entries by the outcomes
        // recorded so far.
        run->merge(group, outcome);
        next();
    });
}

void UninstallRunFlow::runAdminGroup(std::shared_ptr<RunState> run)
{
    const QList<FootprintEntry> admins = run->pick(false, true);
    if (admins.isEmpty()) {
        finishRun(run);
        return;
    }
    whenHelperReady(run, admins, [this, hold = context_.hold(), run, admins](bool ready) {
        // By now the app is gone and the user's data has been dealt with. The entries left were
        // failed in whenHelperReady(), so the run just ends.
        if (!ready) {
            finishRun(run);
            return;
        }
        runGroup(run, admins, Way::helper, [this, hold, run] { finishRun(run); });
    });
}

// Calls next with whether the helper can be used. With no entries that need it the answer is true
// at once and nothing is registered, so a plain uninstall asks for no password. When the helper
// isn't ready, the given entries are failed before next runs.
void UninstallRunFlow::whenHelperReady(std::shared_ptr<RunState> run, const QList<FootprintEntry>& admins,
                                       std::function<void(bool ready)> next)
{
    if (admins.isEmpty()) {
        next(true);
        return;
    }
    // The registration may wait for the administrator's password; the window goes on meanwhile.
    context_.beginWork();
    context_.helper().registerInBackground(
        false, this,
        [this, hold = context_.hold(), run, admins,
         next = std::move(next)](const HelperClient::RegistrationOutcome& outcome) {
            context_.endWork();
            // The permissions are read again with the status just received, because helperReady
            // below must reflect this registration and not the earlier state.
            state_.update([&](UninstallState& s) { context_.readPermissions(s, outcome.status); });
            if (!state().helperReady) {
                // finishRun() counts the failures that carry exactly this text, so both places
                // must use the same key.
                const QString required = bundleText(QStringLiteral("clean.error.helperRequired"));
                for (const FootprintEntry& entry : admins)
                    run->fail(entry, required);
            }
            next(state().helperReady);
        });
}

void UninstallRunFlow::finishRun(std::shared_ptr<RunState> run)
{
    const QString clean = QStringLiteral("clean");
    // Writes one log line for each entry, with the reason added where a failure is recorded.
    for (const FootprintEntry& entry : run->working) {
        QString line = QStringLiteral("uninstall.item app=%1 kind=%2 path=%3 bytes=%4 result=%5")
                           .arg(run->bundleID, rawValue(entry.kind), entry.path, QString::number(entry.sizeBytes),
                                run->outcomes.value(entry.path));
        if (const auto reason = run->failures.constFind(entry.path); reason != run->failures.cend())
            line += QStringLiteral(" reason=") + *reason;
        context_.log(clean, line);
    }
    // The bundle was taken off the list when quitting failed, so this line stands in for its item
    // line.
    if (!run->quit)
        context_.log(clean, QStringLiteral("uninstall.quitFailed app=") + run->bundleID);

    const QString required = bundleText(QStringLiteral("clean.error.helperRequired"));
    // Counted by comparing the messages. Of three failures, two with this text, helperRequired is
    // 2 while the number of failures stays 3.
    const int helperRequired = static_cast<int>(std::count(run->failures.cbegin(), run->failures.cend(), required));
    const bool hasBundle = std::any_of(run->working.cbegin(), run->working.cend(),
                                       [](const FootprintEntry& e) { return e.kind == FootprintKind::appBundle; });
    // Both conditions are needed: a run over data alone has no failure under the app's path
    // either, yet removed no app.
    const bool removedApp = hasBundle && !run->failures.contains(run->appPath);
    context_.log(
        clean,
        QStringLiteral("uninstall.done app=%1 quit=%2 removedApp=%3 items=%4 bytes=%5 failures=%6 helperRequired=%7")
            .arg(run->bundleID, boolText(run->quit), boolText(removedApp), QString::number(run->cleaned),
                 QString::number(run->freed), QString::number(run->failures.size()), QString::number(helperRequired)));
    context_.endWork();
    // All results and the new phase go in with one update, so the done phase never appears with
    // the numbers of an earlier run.
    state_.update([&](UninstallState& s) {
        s.resultCount = run->cleaned;
        s.resultBytes = run->freed;
        s.resultFailures = run->failures;
        s.resultHelperRequiredCount = helperRequired;
        s.resultRemovedApp = removedApp;
        s.resultAppRemoval = removedApp ? run->removal : UninstallAppRemoval::none;
        // Only a removed app leaves the list and the cache. An app whose data alone went is still
        // installed and stays listed.
        if (removedApp) {
            s.apps.removeIf([&](const Record& r) { return r.bundleID == run->bundleID; });
            s.footprintCache.remove(run->bundleID);
        }
        s.phase = UninstallPhase::done;
    });
    // Finished last, so that whoever waits on the future finds the results already in the state.
    run->finished.finish();
}

// Quitting

QFuture<bool> UninstallRunFlow::waitUntilExited(const Record& app, std::chrono::duration<double> timeout)
{
    // A QPromise can't be copied, so it is shared: each timer callback of the polling holds it
    // until the answer is given.
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    // The timeout becomes a fixed point in time here, so the rounds of polling don't each start it
    // anew.
    pollExit(app,
             std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
             promise);
    return future;
}

void UninstallRunFlow::pollExit(const Record& app, std::chrono::steady_clock::time_point deadline,
                                std::shared_ptr<QPromise<bool>> promise)
{
    const auto finish = [&](bool exited) {
        promise->addResult(exited);
        promise->finish();
    };
    // Past the deadline the instances are looked at once more, because the app may have exited
    // since the last round. Only if one still runs is the answer false.
    if (std::chrono::steady_clock::now() >= deadline) {
        finish(context_.runningInstances(app).isEmpty());
        return;
    }
    if (context_.runningInstances(app).isEmpty()) {
        finish(true);
        return;
    }
    // Each round sets one timer and returns, so the event loop keeps running. The deadline is
    // checked only when a timer fires: with a timeout of 2 s and an interval of 0.3 s, the last
    // look comes at about 2.1 s.
    QTimer::singleShot(context_.dependencies().pollInterval, this,
                       [this, hold = context_.hold(), app, deadline, promise] { pollExit(app, deadline, promise); });
}

// Gives true once no instance runs. Instances are first asked to terminate, and after two seconds
// those left are forced. A false answer makes perform() keep the app and its data.
QFuture<bool> UninstallRunFlow::quitApp(const Record& app)
{
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    const auto finish = [promise](bool exited) {
        promise->addResult(exited);
        promise->finish();
    };
    if (context_.runningInstances(app).isEmpty()) {
        finish(true);
        return future;
    }
    for (const RunningApp& instance : context_.runningInstances(app))
        context_.running().terminate(instance);
    auto exited = waitUntilExited(app, std::chrono::duration<double>(2.0));
    whenReady(std::move(exited), this, [this, hold = context_.hold(), app, finish](bool exited) {
        if (exited) {
            finish(true);
            return;
        }
        // The instances are looked up again, so that force is used only on those running now and
        // not on ones that have exited since.
        for (const RunningApp& instance : context_.runningInstances(app))
            context_.running().forceTerminate(instance);
        // Forced exits take a moment too, so the answer waits up to another 1.5 seconds. Together
        // with the first wait that makes about 3.5 seconds at worst, plus the polling.
        whenReady(waitUntilExited(app, std::chrono::duration<double>(1.5)), this, finish);
    });
    return future;
}

}  // namespace tarnwick
