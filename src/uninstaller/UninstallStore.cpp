#include "uninstaller/UninstallStore.h"

#include "uninstaller/UninstallStoreSupport.h"

#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "platform/fs/DirWalker.h"
#include "platform/data/Format.h"
#include "platform/fs/FullDiskAccess.h"
#include "platform/system/HelperServiceManager.h"
#include "apps/RunningApps.h"
#include "uninstaller/SystemPackages.h"
#include "platform/system/ThreadPriority.h"
#include "platform/fs/Trash.h"
#include "rules/RuleStore.h"
#include "uninstaller/FootprintReadings.h"

#include <QDir>
#include <QPromise>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace tarnwick {

using namespace uninstallsupport;

namespace {

const QString siblingBundleID = QStringLiteral("com.vellumfold.app");
const QString siblingSharedGroup = QStringLiteral("group.com.vellumfold.shared");

QString lastComponent(const QString& path)
{
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    return parts.isEmpty() ? QString() : parts.last();
}

bool isSiblingSharedGroup(const FootprintEntry& entry)
{
    return entry.kind == FootprintKind::groupContainers && lastComponent(entry.path) == siblingSharedGroup;
}

// The apps the rule set in use and the relocation catalogue know folders of.
QList<KnownApp> ruleSetKnownApps()
{
    const std::optional<CleanupRuleSet> active = RuleStore::loadActive();
    return KnownAppFolders::knownApps(active ? *active : RuleStore::loadBaseline());
}

}  // namespace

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
    store->refreshPermissions();
    return store;
}

UninstallStore::UninstallStore(Environment environment) : env_(std::move(environment))
{
    // The scanner is called on this thread and hands the scan a copy of the list.
    if (!env_.footprintScanner)
        env_.footprintScanner = defaultFootprintScanner([this] {
            AppFootprint::Roots roots;
            roots.home = env_.home;
            roots.listedApps = state_.apps;
            roots.listings = passListings_;
            roots.readings = passReadings_;
            roots.knownApps = knownApps_;
            return roots;
        });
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
    state_.selection = std::move(selection);
    emit changed();
}

void UninstallStore::setQuery(const QString& query)
{
    state_.query = query;
    emit changed();
}

QString UninstallStore::home() const
{
    return env_.home.isEmpty() ? QDir::homePath() : env_.home;
}

HelperClient& UninstallStore::helper() const
{
    return env_.helper ? *env_.helper : HelperClient::shared();
}

const AppRemover& UninstallStore::remover() const
{
    static const SystemAppRemover system;
    return env_.remover ? *env_.remover : system;
}

std::shared_ptr<const AppRemover> UninstallStore::sharedRemover() const
{
    // The system's lives as long as the program: held without owning it.
    return env_.remover ? env_.remover : std::shared_ptr<const AppRemover>(std::shared_ptr<void>(), &remover());
}

const RunningApps& UninstallStore::running() const
{
    return env_.runningApps ? *env_.runningApps : RunningApps::system();
}

void UninstallStore::log(const QString& category, const QString& message) const
{
    if (env_.log)
        env_.log(category, message);
    else
        OperationLog::shared().append(category, message);
}

bool UninstallStore::isInstance(const Record& app, const RunningApp& process)
{
    using AppInventory::AppKind;
    switch (app.source.kind) {
    case AppKind::bundle:
        return process.bundleIdentifier == app.bundleID && process.executablePath.startsWith(app.url + u'/');
    case AppKind::flatpak: return process.isKnownAs(app.bundleID);
    case AppKind::appImage:
    case AppKind::homeProgram:
        return !app.source.executable.isEmpty() &&
               (process.executablePath == app.source.executable || process.executablePath.startsWith(app.url + u'/'));
    case AppKind::package:
        return (!app.source.executable.isEmpty() && process.executablePath == app.source.executable) ||
               std::any_of(app.source.identifiers.begin(), app.source.identifiers.end(),
                           [&](const QString& id) { return process.isKnownAs(id); });
    }
    return false;
}

QList<RunningApp> UninstallStore::runningInstances(const Record& app) const
{
    QList<RunningApp> result;
    for (const RunningApp& instance : running().list())
        if (isInstance(app, instance))
            result.append(instance);
    return result;
}

QList<RunningApp> UninstallStore::runningProcesses() const
{
    return running().list();
}

bool UninstallStore::isListedAsRunning(const Record& app, const QList<RunningApp>& processes)
{
    if (app.source.kind != AppInventory::AppKind::bundle)
        return std::any_of(processes.begin(), processes.end(), [&](const RunningApp& p) { return isInstance(app, p); });
    return std::any_of(processes.begin(), processes.end(),
                       [&](const RunningApp& instance) { return instance.bundleIdentifier == app.bundleID; });
}

bool UninstallStore::isAppRunning() const
{
    if (state_.footprint)
        return !runningInstances(state_.footprint->app).isEmpty();
    if (state_.scanningApp)
        return !runningInstances(*state_.scanningApp).isEmpty();
    return false;
}

QString UninstallStore::measuringLabel(int measured, int total)
{
    return formatLocalized(bundleText(QStringLiteral("uninstall.measuring")), {measured, total});
}

void UninstallStore::applyMeasurement(const AppFootprint& footprint, Record& record)
{
    const bool sibling = footprint.app.bundleID == siblingBundleID;
    qint64 appBytes = 0;
    qint64 dataBytes = 0;
    bool known = footprint.isComplete;
    for (const FootprintEntry& entry : footprint.entries) {
        if (entry.kind == FootprintKind::groupContainers && !(sibling && isSiblingSharedGroup(entry)))
            continue;
        // An item another listed app would claim too may be that app's: not counted for this one.
        if (entry.shared && entry.kind != FootprintKind::groupContainers)
            continue;
        (entry.kind == FootprintKind::appBundle ? appBytes : dataBytes) += entry.sizeBytes;
        known = known && entry.sizeKnown;
    }
    record.appBytes = appBytes;
    record.dataBytes = dataBytes;
    record.sizeBytes = appBytes + dataBytes;
    record.sizeKnown = known;
}

bool UninstallStore::isDefaultSelected(const FootprintEntry& entry, const QString& bundleID)
{
    if (entry.kind == FootprintKind::groupContainers)
        return bundleID == siblingBundleID && isSiblingSharedGroup(entry);
    // What another app may own, and system-owned items found only by a name, are ticked only by the user.
    return !entry.shared && !entry.foreignNameMatch;
}

void UninstallStore::sortApps(QList<Record>& apps)
{
    const QCollator collator = AppInventory::displayNameCollator();
    std::stable_sort(apps.begin(), apps.end(), [&](const Record& a, const Record& b) {
        if (a.sizeKnown != b.sizeKnown)
            return a.sizeKnown;
        if (a.sizeBytes != b.sizeBytes)
            return a.sizeBytes > b.sizeBytes;
        return collator.compare(a.displayName, b.displayName) < 0;
    });
}

// Permissions

void UninstallStore::refreshPermissions()
{
    state_.fdaGranted = env_.fullDiskAccess ? env_.fullDiskAccess() : FullDiskAccess::isGranted({.home = home()});
    state_.helperReady = helper().services().status() == HelperServiceStatus::enabled;
    emit changed();
}

void UninstallStore::refreshAfterActivation()
{
    const bool before = state_.fdaGranted;
    refreshPermissions();
    if (!before && state_.fdaGranted)
        remeasureApps();
}

void UninstallStore::enableHelper()
{
    log(QStringLiteral("system"), QStringLiteral("helper.enable.requested"));
    if (const auto registered = helper().registerIfNeeded(true); !registered)
        log(QStringLiteral("system"),
            QStringLiteral("helper.enable.failed ") + HelperClient::description(registered.error()));
    if (!helper().requestApproval())
        (void)helper().services().openApprovalSettings();
    refreshPermissions();
}

// The list and its measuring

void UninstallStore::loadApps()
{
    if (state_.isLoadingApps || !state_.apps.isEmpty())
        return;
    state_.isLoadingApps = true;
    state_.measuredCount = 0;
    state_.totalToMeasure = 0;
    ++pendingWork_;
    emit changed();

    const QString language = LanguageStore::shared().effectiveLanguage();
    auto inventory = env_.inventory;
    auto knownApps = env_.knownApps;
    struct Loaded {
        AppInventory::Listing listing;
        std::shared_ptr<const QList<KnownApp>> known;
    };
    auto loading = Workers::compute(
        [inventory, knownApps, language] {
            Loaded loaded;
            loaded.known = std::make_shared<const QList<KnownApp>>(knownApps ? knownApps() : ruleSetKnownApps());
            if (inventory) {
                loaded.listing = inventory(language);
                return loaded;
            }
            AppInventory::Options options;
            options.language = language;
            AppInventory::Report report;
            QList<Record> apps = AppInventory::installedApps(options, &report);
            loaded.listing = AppInventory::Listing(std::move(apps), report);
            return loaded;
        },
        WorkPriority::utility);
    whenReady(std::move(loading), this, [self = shared_from_this()](const Loaded& loaded) {
        const AppInventory::Listing& listing = loaded.listing;
        const QList<Record>& records = listing.apps;
        self->knownApps_ = loaded.known;
        self->state_.apps = records;
        self->state_.packageManagerAnswered = listing.report.packageManagerAnswered;
        --self->pendingWork_;
        if (records.isEmpty()) {
            self->state_.isLoadingApps = false;
            emit self->changed();
            if (std::exchange(self->reloadRequested_, false))
                self->reloadApps();
            return;
        }
        self->state_.totalToMeasure = static_cast<int>(records.size());
        emit self->changed();
        ++self->pendingWork_;
        self->measure(records, 0);
    });
}

void UninstallStore::reloadApps()
{
    if (state_.isLoadingApps) {
        reloadRequested_ = true;
        return;
    }
    state_.apps.clear();
    state_.footprintCache.clear();
    loadApps();
}

void UninstallStore::dropGoneApps()
{
    if (state_.apps.isEmpty())
        return;
    ++pendingWork_;
    auto stillInstalled = env_.stillInstalled;
    auto checking = Workers::compute(
        [records = state_.apps, stillInstalled] {
            QSet<QString> gone;
            for (const Record& record : records)
                if (!(stillInstalled ? stillInstalled(record) : AppInventory::isStillInstalled(record)))
                    gone.insert(record.bundleID);
            return gone;
        },
        WorkPriority::utility);
    whenReady(std::move(checking), this, [self = shared_from_this()](const QSet<QString>& gone) {
        --self->pendingWork_;
        if (gone.isEmpty())
            return;
        self->state_.apps.removeIf([&](const Record& r) { return gone.contains(r.bundleID); });
        for (const QString& id : gone)
            self->state_.footprintCache.remove(id);
        emit self->changed();
    });
}

void UninstallStore::remeasureApps()
{
    if (state_.apps.isEmpty())
        return;
    if (state_.isLoadingApps) {
        // The running pass may have measured without access; one more pass follows it.
        remeasureRequested_ = true;
        return;
    }
    const QList<Record> records = state_.apps;
    state_.footprintCache.clear();
    for (Record& app : state_.apps) {
        app.appBytes = app.dataBytes = app.sizeBytes = 0;
        app.sizeKnown = false;
    }
    state_.isLoadingApps = true;
    state_.measuredCount = 0;
    state_.totalToMeasure = static_cast<int>(records.size());
    ++pendingWork_;
    emit changed();
    QTimer::singleShot(0, this, [self = shared_from_this(), records] { self->measure(records, 0); });
}

void UninstallStore::measure(QList<Record> records, qsizetype index)
{
    const auto apply = [this](const Record& record, const AppFootprint& footprint) {
        for (Record& app : state_.apps) {
            if (app.bundleID == record.bundleID) {
                applyMeasurement(footprint, app);
                ++state_.measuredCount;
                emit changed();
                return;
            }
        }
    };
    // The apps' scans list the same Library folders: within the pass they share the listings of
    // folders that stay unchanged.
    if (index == 0) {
        passListings_ = std::make_shared<DirWalker::ListingCache>();
        passReadings_ = std::make_shared<const FootprintReadings>();
    }
    for (; index < records.size(); ++index) {
        const Record record = records.at(index);
        if (const auto cached = state_.footprintCache.constFind(record.bundleID);
            cached != state_.footprintCache.cend()) {
            apply(record, *cached);
            continue;
        }
        whenReady(env_.footprintScanner(record), this,
                  [self = shared_from_this(), records, index, record, apply](const AppFootprint& footprint) {
                      if (footprint.isComplete)
                          self->state_.footprintCache.insert(record.bundleID, footprint);
                      apply(record, footprint);
                      self->measure(records, index + 1);
                  });
        return;
    }
    finishPass();
}

void UninstallStore::finishPass()
{
    state_.isLoadingApps = false;
    passListings_.reset();
    passReadings_.reset();
    sortApps(state_.apps);
    --pendingWork_;
    emit changed();
    if (std::exchange(reloadRequested_, false)) {
        remeasureRequested_ = false;
        reloadApps();
    } else if (std::exchange(remeasureRequested_, false)) {
        remeasureApps();
    }
}

// Opening one application

void UninstallStore::selectApp(const Record& app)
{
    state_.scanningApp = app;
    state_.phase = Phase::scanning;
    emit changed();
    if (const auto cached = state_.footprintCache.constFind(app.bundleID); cached != state_.footprintCache.cend()) {
        showFootprint(app, *cached);
        return;
    }
    ++pendingWork_;
    whenReady(env_.footprintScanner(app), this, [self = shared_from_this(), app](const AppFootprint& footprint) {
        if (footprint.isComplete)
            self->state_.footprintCache.insert(app.bundleID, footprint);
        --self->pendingWork_;
        self->showFootprint(app, footprint);
    });
}

void UninstallStore::showFootprint(const Record& app, const AppFootprint& footprint)
{
    state_.footprint = footprint;
    state_.entryIndex.clear();
    for (const FootprintEntry& entry : footprint.entries)
        if (!state_.entryIndex.contains(entry.path))
            state_.entryIndex.insert(entry.path, entry);
    state_.childrenCache.clear();
    state_.expandedPaths.clear();
    state_.loadingPaths.clear();
    state_.selection.paths.clear();
    for (const FootprintEntry& entry : footprint.entries)
        if (isDefaultSelected(entry, app.bundleID))
            state_.selection.paths.insert(entry.path);
    state_.phase = Phase::footprint;
    state_.packageDependents.clear();
    emit changed();
    askPackageDependents(app);
}

// A package others need cannot go: said in the confirmation, before the user agrees, not only after.
void UninstallStore::askPackageDependents(const Record& app)
{
    if (app.source.kind != AppInventory::AppKind::package)
        return;
    ++pendingWork_;
    const std::shared_ptr<const AppRemover> remover = sharedRemover();
    auto asking = Workers::compute([remover, app] { return remover->dependents(app); }, WorkPriority::utility);
    whenReady(std::move(asking), this, [self = shared_from_this(), id = app.bundleID](const QStringList& dependents) {
        --self->pendingWork_;
        if (self->state_.phase != Phase::footprint || !self->state_.footprint ||
            self->state_.footprint->app.bundleID != id)
            return;
        self->state_.packageDependents = dependents;
        emit self->changed();
    });
}

void UninstallStore::backToAppList()
{
    state_.phase = Phase::apps;
    state_.footprint.reset();
    state_.selection = {};
    state_.entryIndex.clear();
    state_.childrenCache.clear();
    state_.expandedPaths.clear();
    state_.loadingPaths.clear();
    state_.scanningApp.reset();
    state_.resultCount = 0;
    state_.resultBytes = 0;
    state_.resultFailures.clear();
    state_.resultHelperRequiredCount = 0;
    state_.resultRemovedApp = false;
    state_.resultAppRemoval = AppRemoval::none;
    state_.packageDependents.clear();
    refreshPermissions();
    // An app another tool removed while it was open is not offered again.
    dropGoneApps();
}

// The tree

void UninstallStore::selectAllEntries()
{
    state_.selection.paths.clear();
    if (state_.footprint)
        for (const FootprintEntry& entry : state_.footprint->entries)
            state_.selection.paths.insert(entry.path);
    emit changed();
}

void UninstallStore::toggleExpansion(const FootprintEntry& entry)
{
    if (!entry.isDirectory || entry.kind == FootprintKind::appBundle)
        return;
    if (state_.expandedPaths.remove(entry.path)) {
        emit changed();
        return;
    }
    state_.expandedPaths.insert(entry.path);
    if (!state_.childrenCache.contains(entry.path) && !state_.loadingPaths.contains(entry.path)) {
        state_.loadingPaths.insert(entry.path);
        loadChildren(entry.path, entry.kind, entry.shared);
    }
    emit changed();
}

void UninstallStore::loadChildren(const QString& path, FootprintKind kind, bool shared)
{
    ++pendingWork_;
    auto list = env_.listChildren;
    const QString homeFolder = home();
    auto listing = Workers::compute(
        [list, path, kind, shared, homeFolder] {
            return list ? list(path, kind, shared) : AppFootprint::listChildren(path, kind, shared, homeFolder);
        },
        WorkPriority::utility);
    whenReady(std::move(listing), this, [self = shared_from_this(), path](const QList<FootprintEntry>& children) {
        self->state_.childrenCache.insert(path, children);
        for (const FootprintEntry& child : children)
            self->state_.entryIndex.insert(child.path, child);
        self->state_.loadingPaths.remove(path);
        --self->pendingWork_;
        emit self->changed();
    });
}

QList<FootprintEntry> UninstallStore::children(const FootprintEntry& entry) const
{
    return state_.childrenCache.value(entry.path);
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
        finish(runningInstances(app).isEmpty());
        return;
    }
    if (runningInstances(app).isEmpty()) {
        finish(true);
        return;
    }
    QTimer::singleShot(env_.pollInterval, this,
                       [self = shared_from_this(), app, deadline, promise] { self->pollExit(app, deadline, promise); });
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
    if (runningInstances(app).isEmpty()) {
        finish(true);
        return future;
    }
    for (const RunningApp& instance : runningInstances(app))
        running().terminate(instance);
    auto exited = waitUntilExited(app, std::chrono::duration<double>(2.0));
    whenReady(std::move(exited), this, [self = shared_from_this(), app, finish](bool exited) {
        if (exited) {
            finish(true);
            return;
        }
        for (const RunningApp& instance : self->runningInstances(app))
            self->running().forceTerminate(instance);
        whenReady(self->waitUntilExited(app, std::chrono::duration<double>(1.5)), self.get(), finish);
    });
    return future;
}

}  // namespace tarnwick
