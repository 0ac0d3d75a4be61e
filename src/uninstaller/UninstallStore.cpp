#include "uninstaller/UninstallStore.h"

#include "uninstaller/UninstallStoreSupport.h"

#include "cleanup/executor/HelperClient.h"
#include "platform/HelperServiceManager.h"
#include "platform/RunningApps.h"

#include <QPromise>
#include <QThread>
#include <QTimer>

namespace tarnwick {

using namespace uninstallsupport;

std::shared_ptr<UninstallStore> UninstallStore::create()
{
    return create(Environment{});
}

std::shared_ptr<UninstallStore> UninstallStore::create(Environment environment)
{
    // The last owner may be a continuation finishing on a worker thread; the object goes on its own thread.
    std::shared_ptr<UninstallStore> store(new UninstallStore(std::move(environment)), [](UninstallStore* s) {
        if (QThread::currentThread() == s->thread())
            delete s;
        else
            s->deleteLater();
    });
    store->context_->setOwner(store);
    store->refreshPermissions();
    return store;
}

UninstallStore::UninstallStore(Environment environment)
    : state_(std::make_unique<UninstallStateHolder>()),
      context_(std::make_unique<UninstallContext>(std::move(environment))),
      inventory_(std::make_unique<UninstallInventoryFlow>(*context_, *state_))
{
    connect(state_.get(), &UninstallStateHolder::changed, this, &UninstallStore::changed);
    // The scanner is called on this thread and hands the scan a copy of the list.
    if (!context_->environment().footprintScanner)
        context_->setFootprintScanner(defaultFootprintScanner([this] { return inventory_->scanRoots(); }));
}

UninstallStore::~UninstallStore() = default;

UninstallStore::FootprintScanner UninstallStore::defaultFootprintScanner()
{
    return [](const Record& record) {
        return scan(record, footprintScanTimeout, [](const Record& r) { return AppFootprint::scan(r); });
    };
}

UninstallStore::FootprintScanner UninstallStore::defaultFootprintScanner(std::function<AppFootprint::Roots()> roots)
{
    return [roots = std::move(roots)](const Record& record) {
        return scan(record, footprintScanTimeout, [of = roots()](const Record& r) { return AppFootprint::scan(r, of); });
    };
}

void UninstallStore::setSelection(FootprintSelection selection)
{
    state_->update([&](UninstallState& s) { s.selection = std::move(selection); });
}

void UninstallStore::setQuery(const QString& query)
{
    state_->update([&](UninstallState& s) { s.query = query; });
}

QList<RunningApp> UninstallStore::runningProcesses() const
{
    return context_->running().list();
}

bool UninstallStore::isAppRunning() const
{
    if (state().footprint)
        return !context_->runningInstances(state().footprint->app).isEmpty();
    if (state().scanningApp)
        return !context_->runningInstances(*state().scanningApp).isEmpty();
    return false;
}

bool UninstallStore::isDefaultSelected(const FootprintEntry& entry, const QString& bundleID)
{
    if (entry.kind == FootprintKind::groupContainers)
        return bundleID == siblingBundleID && isSiblingSharedGroup(entry);
    // What another app may own, and system-owned items found only by a name, are ticked only by the user.
    return !entry.shared && !entry.foreignNameMatch;
}

// Permissions

void UninstallStore::refreshPermissions()
{
    state_->update([&](UninstallState& s) { context_->readPermissions(s); });
}

void UninstallStore::refreshAfterActivation()
{
    const bool before = state().fdaGranted;
    refreshPermissions();
    if (!before && state().fdaGranted)
        inventory_->remeasureApps();
}

void UninstallStore::enableHelper()
{
    HelperClient& helper = context_->helper();
    context_->log(QStringLiteral("system"), QStringLiteral("helper.enable.requested"));
    if (const auto registered = helper.registerIfNeeded(true); !registered)
        context_->log(QStringLiteral("system"),
                      QStringLiteral("helper.enable.failed ") + HelperClient::description(registered.error()));
    if (!helper.requestApproval())
        (void)helper.services().openApprovalSettings();
    refreshPermissions();
}

// Opening one application

void UninstallStore::selectApp(const Record& app)
{
    state_->update([&](UninstallState& s) {
        s.scanningApp = app;
        s.phase = Phase::scanning;
    });
    const QHash<QString, AppFootprint>& cache = state().footprintCache;
    if (const auto cached = cache.constFind(app.bundleID); cached != cache.cend()) {
        showFootprint(app, AppFootprint(*cached), false);
        return;
    }
    context_->beginWork();
    whenReady(context_->scanFootprint(app), this, [this, hold = context_->hold(), app](const AppFootprint& footprint) {
        context_->endWork();
        showFootprint(app, footprint, true);
    });
}

void UninstallStore::showFootprint(const Record& app, const AppFootprint& footprint, bool scanned)
{
    state_->update([&](UninstallState& s) {
        if (scanned && footprint.isComplete)
            s.footprintCache.insert(app.bundleID, footprint);
        s.footprint = footprint;
        s.entryIndex.clear();
        for (const FootprintEntry& entry : footprint.entries)
            if (!s.entryIndex.contains(entry.path))
                s.entryIndex.insert(entry.path, entry);
        s.childrenCache.clear();
        s.expandedPaths.clear();
        s.loadingPaths.clear();
        s.selection.paths.clear();
        for (const FootprintEntry& entry : footprint.entries)
            if (isDefaultSelected(entry, app.bundleID))
                s.selection.paths.insert(entry.path);
        s.phase = Phase::footprint;
        s.packageDependents.clear();
    });
    askPackageDependents(app);
}

// A package others need cannot go: said in the confirmation, before the user agrees, not only after.
void UninstallStore::askPackageDependents(const Record& app)
{
    if (app.source.kind != AppInventory::AppKind::package)
        return;
    context_->beginWork();
    const std::shared_ptr<const AppRemover> remover = context_->sharedRemover();
    auto asking = Workers::compute([remover, app] { return remover->dependents(app); }, WorkPriority::utility);
    whenReady(std::move(asking), this,
              [this, hold = context_->hold(), id = app.bundleID](const QStringList& dependents) {
                  context_->endWork();
                  if (state().phase != Phase::footprint || !state().footprint || state().footprint->app.bundleID != id)
                      return;
                  state_->update([&](UninstallState& s) { s.packageDependents = dependents; });
              });
}

void UninstallStore::backToAppList()
{
    state_->update([&](UninstallState& s) {
        s.phase = Phase::apps;
        s.footprint.reset();
        s.selection = {};
        s.entryIndex.clear();
        s.childrenCache.clear();
        s.expandedPaths.clear();
        s.loadingPaths.clear();
        s.scanningApp.reset();
        s.resultCount = 0;
        s.resultBytes = 0;
        s.resultFailures.clear();
        s.resultHelperRequiredCount = 0;
        s.resultRemovedApp = false;
        s.resultAppRemoval = AppRemoval::none;
        s.packageDependents.clear();
        context_->readPermissions(s);
    });
    // An app another tool removed while it was open is not offered again.
    inventory_->dropGoneApps();
}

// The tree

void UninstallStore::selectAllEntries()
{
    state_->update([&](UninstallState& s) {
        s.selection.paths.clear();
        if (s.footprint)
            for (const FootprintEntry& entry : s.footprint->entries)
                s.selection.paths.insert(entry.path);
    });
}

void UninstallStore::toggleExpansion(const FootprintEntry& entry)
{
    if (!entry.isDirectory || entry.kind == FootprintKind::appBundle)
        return;
    if (state().expandedPaths.contains(entry.path)) {
        state_->update([&](UninstallState& s) { s.expandedPaths.remove(entry.path); });
        return;
    }
    const bool load = !state().childrenCache.contains(entry.path) && !state().loadingPaths.contains(entry.path);
    if (load)
        loadChildren(entry.path, entry.kind, entry.shared);
    state_->update([&](UninstallState& s) {
        s.expandedPaths.insert(entry.path);
        if (load)
            s.loadingPaths.insert(entry.path);
    });
}

void UninstallStore::loadChildren(const QString& path, FootprintKind kind, bool shared)
{
    context_->beginWork();
    auto list = context_->environment().listChildren;
    const QString homeFolder = context_->home();
    auto listing = Workers::compute(
        [list, path, kind, shared, homeFolder] {
            return list ? list(path, kind, shared) : AppFootprint::listChildren(path, kind, shared, homeFolder);
        },
        WorkPriority::utility);
    whenReady(std::move(listing), this,
              [this, hold = context_->hold(), path](const QList<FootprintEntry>& children) {
                  context_->endWork();
                  state_->update([&](UninstallState& s) {
                      s.childrenCache.insert(path, children);
                      for (const FootprintEntry& child : children)
                          s.entryIndex.insert(child.path, child);
                      s.loadingPaths.remove(path);
                  });
              });
}

QList<FootprintEntry> UninstallStore::children(const FootprintEntry& entry) const
{
    return state().childrenCache.value(entry.path);
}

// Quitting

QFuture<bool> UninstallStore::waitUntilExited(const Record& app, std::chrono::duration<double> timeout)
{
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    pollExit(app,
             std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout),
             promise);
    return future;
}

void UninstallStore::pollExit(const Record& app, std::chrono::steady_clock::time_point deadline,
                              std::shared_ptr<QPromise<bool>> promise)
{
    const auto finish = [&](bool exited) {
        promise->addResult(exited);
        promise->finish();
    };
    if (std::chrono::steady_clock::now() >= deadline) {
        finish(context_->runningInstances(app).isEmpty());
        return;
    }
    if (context_->runningInstances(app).isEmpty()) {
        finish(true);
        return;
    }
    QTimer::singleShot(context_->environment().pollInterval, this,
                       [this, hold = context_->hold(), app, deadline, promise] { pollExit(app, deadline, promise); });
}

QFuture<bool> UninstallStore::quitApp(const Record& app)
{
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    const auto finish = [promise](bool exited) {
        promise->addResult(exited);
        promise->finish();
    };
    if (context_->runningInstances(app).isEmpty()) {
        finish(true);
        return future;
    }
    for (const RunningApp& instance : context_->runningInstances(app))
        context_->running().terminate(instance);
    auto exited = waitUntilExited(app, std::chrono::duration<double>(2.0));
    whenReady(std::move(exited), this, [this, hold = context_->hold(), app, finish](bool exited) {
        if (exited) {
            finish(true);
            return;
        }
        for (const RunningApp& instance : context_->runningInstances(app))
            context_->running().forceTerminate(instance);
        whenReady(waitUntilExited(app, std::chrono::duration<double>(1.5)), this, finish);
    });
    return future;
}

}  // namespace tarnwick
