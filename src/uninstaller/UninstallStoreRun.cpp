/*
 * Carries out a confirmed uninstall as a chain of continuations over one shared RunState.
 * confirmUninstall() takes the selection and queues performUninstall(), which has the app quit if
 * it is selected; removeApp() then removes it, and afterAppRemoval() sends the user's items and
 * after them the administrator's. When the app cannot go, keepWithApp() fails what is still open
 * instead. Both ways end in finishRun(), which writes the log and the result and ends the future.
 * Blocking work runs on workers with copies of what they need, and the continuations alone write
 * to the RunState.
 */
#include "uninstaller/UninstallStore.h"

#include "uninstaller/UninstallStoreSupport.h"

#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "platform/data/Format.h"
#include "platform/fs/FullDiskAccess.h"
#include "platform/system/HelperServiceManager.h"
#include "apps/RunningApps.h"
#include "uninstaller/SystemPackages.h"
#include "platform/system/ThreadPriority.h"
#include "platform/fs/Trash.h"

#include <QDir>
#include <QPromise>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace tarnwick {

using namespace uninstallsupport;

namespace {

// Turns a footprint entry into the form the cleaner takes. The scanned size stands as the
// reclaimable size, and no logical size is given.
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

// The cleaner a run uses when the environment supplies none; it passes both ways of removal on to
// one executor.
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

// What one run knows, held by shared pointer in each continuation, so it lives until the last of
// them is done. An entry is open as long as its path has no outcome, and each step picks its work
// from the open ones.
struct UninstallStore::RunState {
    QList<FootprintEntry> working;
    AppFootprint footprint;
    QString appPath;
    QString bundleID;
    // Stays true when the app is not selected, since nobody is asked to quit then.
    bool quit = true;
    // The reason by path. The app's path can stand here without an outcome, namely when the app
    // did not quit.
    QMap<QString, QString> failures;
    // The word for the log by path; having one at all marks the entry as settled.
    QHash<QString, QString> outcomes;
    int cleaned = 0;
    qint64 freed = 0;
    std::shared_ptr<UninstallCleaner> cleaner;
    std::shared_ptr<const AppRemover> remover;
    UninstallStore::AppRemoval removal = UninstallStore::AppRemoval::none;
    // Started in performUninstall() and finished in finishRun(), so each way through the run has
    // to end there.
    QPromise<void> finished;

    // The open entries that are, or are not, the app bundle. Without `admin` both kinds of
    // ownership match: pick(true) gives all open app entries, pick(true, true) just those that
    // need an administrator.
    QList<FootprintEntry> pick(bool appBundle, std::optional<bool> admin = std::nullopt) const
    {
        QList<FootprintEntry> out;
        for (const FootprintEntry& entry : working)
            if ((entry.kind == FootprintKind::appBundle) == appBundle && (!admin || entry.needsAdmin == *admin) &&
                !outcomes.contains(entry.path))
                out.append(entry);
        return out;
    }
    // Sets the reason and the outcome together, so a later pick() passes the entry over.
    void fail(const FootprintEntry& entry, const QString& message)
    {
        failures.insert(entry.path, message);
        outcomes.insert(entry.path, QStringLiteral("failed"));
    }

    // Takes over a cleaner's answer for a group. An entry without a failure under its exact path
    // counts as trashed: of three entries with one failure, two become "trashed" and one "failed".
    // The count and the bytes are the cleaner's own figures and are not worked out from the group.
    void merge(const QList<FootprintEntry>& group, const CleanResult& outcome)
    {
        for (auto it = outcome.failures.cbegin(); it != outcome.failures.cend(); ++it)
            failures.insert(it.key(), it.value());
        for (const FootprintEntry& entry : group)
            outcomes.insert(entry.path, outcome.failures.contains(entry.path) ? QStringLiteral("failed")
                                                                              : QStringLiteral("trashed"));
        cleaned += outcome.cleanedCount;
        freed += outcome.freedBytes;
    }
};

// The run

void UninstallStore::confirmUninstall()
{
    // This also stops a second confirmation: the phase set below is no longer the footprint phase,
    // which canUninstall() asks for.
    if (!state_.canUninstall())
        return;
    const QList<FootprintEntry> entries = state_.selectedEntries();
    state_.phase = Phase::uninstalling;
    emit changed();
    const QString bundleID = state_.footprint->app.bundleID;
    const QString appPath = state_.footprint->app.url;
    qint64 bytes = 0;
    for (const FootprintEntry& entry : entries)
        bytes += entry.sizeBytes;
    log(QStringLiteral("clean"), QStringLiteral("uninstall.confirmed app=%1 path=%2 items=%3 bytes=%4 helper=%5")
                                     .arg(bundleID, appPath, QString::number(entries.size()), QString::number(bytes),
                                          boolText(state_.helperReady)));
    // The run starts as a task of its own; the confirmation returns at once.
    QTimer::singleShot(0, this, [self = shared_from_this(), entries, footprint = *state_.footprint, appPath, bundleID] {
        // The arguments are copies made at the confirmation, so later changes to the state do not
        // reach the run, and `self` keeps the store alive until it has started.
        self->performUninstall(entries, footprint, appPath, bundleID);
    });
}

QFuture<void> UninstallStore::performUninstall(const QList<FootprintEntry>& entries, const AppFootprint& footprint,
                                               const QString& appPath, const QString& bundleID)
{
    auto run = std::make_shared<RunState>();
    run->working = entries;
    run->footprint = footprint;
    run->appPath = appPath;
    run->bundleID = bundleID;
    run->cleaner = env_.cleaner ? env_.cleaner : std::make_shared<ExecutorCleaner>(home());
    run->finished.start();
    QFuture<void> finished = run->finished.future();
    // Counted before the first step, because a run with no entries goes through to finishRun(),
    // which counts down again, before this function returns.
    ++pendingWork_;

    const auto afterQuit = [self = shared_from_this(), run](bool quit) {
        run->quit = quit;
        if (!quit) {
            // The app's entries leave the working list, so they get no item line in the log and
            // finishRun() sees no bundle that could count as removed. The failure is filed under
            // the app's path instead: an app with three other items ends with three entries and
            // four failures.
            run->working.removeIf([](const FootprintEntry& e) { return e.kind == FootprintKind::appBundle; });
            run->failures.insert(run->appPath, bundleText(QStringLiteral("uninstall.quitFailed")));
            // The app stays, so its footprint stays with it.
            self->keepWithApp(run);
            return;
        }
        self->removeApp(run);
    };
    // Leftovers can be selected without the app; it is then not asked to quit and the run goes
    // straight on.
    const bool hasBundle = std::any_of(entries.cbegin(), entries.cend(),
                                       [](const FootprintEntry& e) { return e.kind == FootprintKind::appBundle; });
    if (hasBundle)
        whenReady(quitApp(footprint.app), this, afterQuit);
    else
        afterQuit(true);
    return finished;
}

namespace {

// Puts a remover's error into the user's language, with the package name or the tool's own detail
// filled in. A needed package names its dependents, joined by commas, or the detail when none are
// listed.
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
    // Reached only by a kind the switch does not name; the bare detail is shown then.
    return error.detail;
}

}  // namespace

// The app goes first, and only once everything it needs is ready: what it leaves goes only after it.
void UninstallStore::removeApp(std::shared_ptr<RunState> run)
{
    using AppInventory::AppKind;
    const QList<FootprintEntry> appEntries = run->pick(true);
    // With no app selected nothing stands in the way of the leftovers, so this passes for success;
    // finishRun() still reports no removed app, as it looks for a bundle itself.
    if (appEntries.isEmpty()) {
        afterAppRemoval(run, true);
        return;
    }
    const Record& app = run->footprint.app;
    if (app.source.kind == AppKind::flatpak || app.source.kind == AppKind::package) {
        const std::shared_ptr<const AppRemover> remover = sharedRemover();
        // The lambda copies the record, although `app` is a reference into the run, so the worker
        // does not read the shared state.
        auto removing = Workers::compute(
            [remover, app]() -> std::expected<void, AppRemover::Error> {
                // A failed preparation ends the work here, before anything is removed, and its
                // error is reported like one from the removal.
                if (auto ready = remover->prepare(app); !ready)
                    return ready;
                return remover->remove(app);
            },
            WorkPriority::utility);
        whenReady(std::move(removing), this,
                  [self = shared_from_this(), run, appEntries](const std::expected<void, AppRemover::Error>& done) {
                      const Record& app = run->footprint.app;
                      const bool flatpak = app.source.kind == AppInventory::AppKind::flatpak;
                      for (const FootprintEntry& entry : appEntries) {
                          if (!done) {
                              run->fail(entry, removalText(done.error(), app));
                              continue;
                          }
                          run->outcomes.insert(entry.path,
                                               flatpak ? QStringLiteral("uninstalled") : QStringLiteral("removed"));
                          // What the tool removed counts with what went to the Trash.
                          ++run->cleaned;
                          // The tool's answer carries no sizes, so the scanned size is what counts
                          // as freed.
                          run->freed += entry.sizeBytes;
                      }
                      if (done)
                          run->removal = flatpak ? AppRemoval::flatpak : AppRemoval::packageManager;
                      self->afterAppRemoval(run, bool(done));
                  });
        return;
    }
    // Nothing moves while the app itself could not.
    if (!helperReadyFor(run, run->pick(true, true))) {
        // The administrator's entries already failed with the helper text; this adds the reason
        // for the others. The check comes before the user's group so that no part of the app is
        // moved while another part must stay.
        keepWithApp(run);
        return;
    }
    runUserGroup(run, run->pick(true, false), [self = shared_from_this(), run] {
        self->runHelperGroup(run, run->pick(true, true), [self, run] {
            // The app's own path decides: without a failure there the app counts as gone and the
            // leftovers may follow.
            const bool removed = !run->failures.contains(run->appPath);
            const bool byHelper = std::any_of(run->working.cbegin(), run->working.cend(), [](const FootprintEntry& e) {
                return e.kind == FootprintKind::appBundle && e.needsAdmin;
            });
            if (removed)
                run->removal = byHelper ? AppRemoval::helper : AppRemoval::trash;
            self->afterAppRemoval(run, removed);
        });
    });
}

// Has the helper move a group to the Trash, merges the answer and then calls `next`. An empty
// group calls `next` at once, so callers need not check. The helper must be ready by now, which
// helperReadyFor() sees to.
void UninstallStore::runHelperGroup(std::shared_ptr<RunState> run, QList<FootprintEntry> admins,
                                    std::function<void()> next)
{
    if (admins.isEmpty()) {
        next();
        return;
    }
    QList<ScanEngine::MatchedFile> files;
    for (const FootprintEntry& entry : admins)
        files.append(matchedFile(entry));
    HelperClient* client = &helper();
    auto sent =
        Workers::compute([cleaner = run->cleaner, files, client] { return cleaner->trashViaHelper(files, *client); },
                         WorkPriority::utility);
    whenReady(std::move(sent), this, [run, admins, next](const CleanResult& outcome) {
        run->merge(admins, outcome);
        next();
    });
}

void UninstallStore::afterAppRemoval(std::shared_ptr<RunState> run, bool removed)
{
    if (!removed) {
        keepWithApp(run);
        return;
    }
    // The user's items go first and need no helper, so they are gone even if the helper then turns
    // out not to be ready. Both picks leave out the app's entries.
    runUserGroup(run, run->pick(false, false), [self = shared_from_this(), run] { self->runAdminGroup(run); });
}

void UninstallStore::keepWithApp(std::shared_ptr<RunState> run)
{
    const QString kept = bundleText(QStringLiteral("uninstall.error.keptWithApp"));
    // Entries that already have an outcome keep it, so a more exact reason, such as the missing
    // helper, is not overwritten.
    for (const FootprintEntry& entry : run->working)
        if (!run->outcomes.contains(entry.path))
            run->fail(entry, kept);
    finishRun(run);
}

// The counterpart of runHelperGroup() for items the user may remove: the cleaner gets the user's
// Trash folder, and `next` follows once the answer is merged, or at once for an empty group.
void UninstallStore::runUserGroup(std::shared_ptr<RunState> run, QList<FootprintEntry> users,
                                  std::function<void()> next)
{
    if (users.isEmpty()) {
        next();
        return;
    }
    QList<ScanEngine::MatchedFile> files;
    for (const FootprintEntry& entry : users)
        files.append(matchedFile(entry));
    const QString trash = Trash::userTrashFolder(home());
    auto trashed = Workers::compute([cleaner = run->cleaner, files, trash] { return cleaner->clean(files, trash); },
                                    WorkPriority::utility);
    whenReady(std::move(trashed), this, [run, users, next](const CleanResult& outcome) {
        run->merge(users, outcome);
        next();
    });
}

void UninstallStore::runAdminGroup(std::shared_ptr<RunState> run)
{
    const QList<FootprintEntry> admins = run->pick(false, true);
    // When the helper is not ready, each of these entries has already been failed with its reason,
    // so the run can end here.
    if (admins.isEmpty() || !helperReadyFor(run, admins)) {
        finishRun(run);
        return;
    }
    runHelperGroup(run, admins, [self = shared_from_this(), run] { self->finishRun(run); });
}

// Registers the helper if needed and tells whether the group can go on. An empty group is ready
// without touching the helper, so a run without administrator's items does not register it.
bool UninstallStore::helperReadyFor(std::shared_ptr<RunState> run, const QList<FootprintEntry>& admins)
{
    if (admins.isEmpty())
        return true;
    (void)helper().registerIfNeeded(false);
    // The outcome of the registration is not used; the permissions read afresh here decide.
    refreshPermissions();
    if (state_.helperReady)
        return true;
    // finishRun() counts entries by this very text and failureReasons() leaves it out, so all
    // three must use the same key.
    const QString required = bundleText(QStringLiteral("clean.error.helperRequired"));
    for (const FootprintEntry& entry : admins)
        run->fail(entry, required);
    return false;
}

// Ends the run for each way through it: one log line per working entry, the result into the state,
// then the signal and the future. It must be called once per run, as it counts the pending work
// down and finishes the promise.
void UninstallStore::finishRun(std::shared_ptr<RunState> run)
{
    const QString clean = QStringLiteral("clean");
    for (const FootprintEntry& entry : run->working) {
        QString line = QStringLiteral("uninstall.item app=%1 kind=%2 path=%3 bytes=%4 result=%5")
                           .arg(run->bundleID, rawValue(entry.kind), entry.path, QString::number(entry.sizeBytes),
                                run->outcomes.value(entry.path));
        if (const auto reason = run->failures.constFind(entry.path); reason != run->failures.cend())
            line += QStringLiteral(" reason=") + *reason;
        log(clean, line);
    }
    if (!run->quit)
        log(clean, QStringLiteral("uninstall.quitFailed app=") + run->bundleID);

    state_.resultCount = run->cleaned;
    state_.resultBytes = run->freed;
    state_.resultFailures = run->failures;
    const QString required = bundleText(QStringLiteral("clean.error.helperRequired"));
    // Counted by comparing texts: of four failures, two with the helper text give 2.
    state_.resultHelperRequiredCount =
        static_cast<int>(std::count(run->failures.cbegin(), run->failures.cend(), required));
    const bool hasBundle = std::any_of(run->working.cbegin(), run->working.cend(),
                                       [](const FootprintEntry& e) { return e.kind == FootprintKind::appBundle; });
    // Both halves matter: a run over leftovers alone has no failure for the app's path, yet it
    // removed no app.
    state_.resultRemovedApp = hasBundle && !run->failures.contains(run->appPath);
    state_.resultAppRemoval = state_.resultRemovedApp ? run->removal : AppRemoval::none;
    if (state_.resultRemovedApp) {
        // The list and the cache are cleared by identifier, so the removed app is not offered
        // again and its old footprint is not reused.
        state_.apps.removeIf([&](const Record& r) { return r.bundleID == run->bundleID; });
        state_.footprintCache.remove(run->bundleID);
    }
    log(clean,
        QStringLiteral("uninstall.done app=%1 quit=%2 removedApp=%3 items=%4 bytes=%5 failures=%6 helperRequired=%7")
            .arg(run->bundleID, boolText(run->quit), boolText(state_.resultRemovedApp), QString::number(run->cleaned),
                 QString::number(run->freed), QString::number(run->failures.size()),
                 QString::number(state_.resultHelperRequiredCount)));
    // The phase and the count are set before the signal, so listeners see a finished run; the
    // future ends last, when the result is already in place for whoever waits on it.
    state_.phase = Phase::done;
    --pendingWork_;
    emit changed();
    run->finished.finish();
}

}  // namespace tarnwick
