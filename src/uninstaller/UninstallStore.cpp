#include "uninstaller/UninstallStore.h"

#include "uninstaller/UninstallStoreSupport.h"

#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "platform/DirWalker.h"
#include "platform/Format.h"
#include "platform/FullDiskAccess.h"
#include "platform/HelperServiceManager.h"
#include "platform/RunningApps.h"
#include "platform/SystemPackages.h"
#include "platform/ThreadPriority.h"
#include "platform/Trash.h"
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
            roots.listedApps = apps_;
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
    selection_ = std::move(selection);
    emit changed();
}

void UninstallStore::setQuery(const QString& query)
{
    query_ = query;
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

// Derived values

QList<UninstallStore::Record> UninstallStore::filteredApps() const
{
    const QString text = query_.trimmed();
    if (text.isEmpty())
        return apps_;
    QList<Record> result;
    for (const Record& app : apps_) {
        const bool hit = app.bundleID.contains(text, Qt::CaseInsensitive) ||
                         std::any_of(app.rawNames.cbegin(), app.rawNames.cend(),
                                     [&](const QString& name) { return name.contains(text, Qt::CaseInsensitive); });
        if (hit)
            result.append(app);
    }
    return result;
}

bool UninstallStore::measuringFinished() const
{
    return !isLoadingApps_ && totalToMeasure_ > 0 && measuredCount_ >= totalToMeasure_;
}

QList<FootprintEntry> UninstallStore::selectedEntries() const
{
    QList<FootprintEntry> result;
    for (const QString& path : selection_.paths)
        if (const auto it = entryIndex_.constFind(path); it != entryIndex_.cend())
            result.append(*it);
    std::sort(result.begin(), result.end(),
              [](const FootprintEntry& a, const FootprintEntry& b) { return a.path < b.path; });
    return result;
}

qint64 UninstallStore::selectedBytes() const
{
    qint64 sum = 0;
    for (const FootprintEntry& entry : selectedEntries())
        sum += entry.sizeBytes;
    return sum;
}

int UninstallStore::selectedAdminCount() const
{
    const QList<FootprintEntry> entries = selectedEntries();
    return static_cast<int>(
        std::count_if(entries.cbegin(), entries.cend(), [](const auto& e) { return e.needsAdmin; }));
}

bool UninstallStore::selectionIncludesAppBundle() const
{
    const QList<FootprintEntry> entries = selectedEntries();
    return std::any_of(entries.cbegin(), entries.cend(),
                       [](const auto& e) { return e.kind == FootprintKind::appBundle; });
}

bool UninstallStore::canUninstall() const
{
    return phase_ == Phase::footprint && footprint_ && footprint_->isComplete && !selection_.paths.isEmpty();
}

bool UninstallStore::footprintNeedsHelper() const
{
    return !helperReady_ && footprint_ &&
           std::any_of(footprint_->entries.cbegin(), footprint_->entries.cend(),
                       [](const auto& e) { return e.needsAdmin; });
}

bool UninstallStore::selectionNeedsHelper() const
{
    return !helperReady_ && selectedAdminCount() > 0;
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
    if (footprint_)
        return !runningInstances(footprint_->app).isEmpty();
    if (scanningApp_)
        return !runningInstances(*scanningApp_).isEmpty();
    return false;
}

QStringList UninstallStore::failureReasons() const
{
    QStringList values = resultFailures_.values();
    std::sort(values.begin(), values.end());
    const QString helperRequired = bundleText(QStringLiteral("clean.error.helperRequired"));
    QStringList result;
    for (const QString& value : values)
        if (value != helperRequired && !result.contains(value))
            result.append(value);
    return result;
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
    fdaGranted_ = env_.fullDiskAccess ? env_.fullDiskAccess() : FullDiskAccess::isGranted({.home = home()});
    helperReady_ = helper().services().status() == HelperServiceStatus::enabled;
    emit changed();
}

void UninstallStore::refreshAfterActivation()
{
    const bool before = fdaGranted_;
    refreshPermissions();
    if (!before && fdaGranted_)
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
    if (isLoadingApps_ || !apps_.isEmpty())
        return;
    isLoadingApps_ = true;
    measuredCount_ = 0;
    totalToMeasure_ = 0;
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
        self->apps_ = records;
        self->packageManagerAnswered_ = listing.report.packageManagerAnswered;
        --self->pendingWork_;
        if (records.isEmpty()) {
            self->isLoadingApps_ = false;
            emit self->changed();
            if (std::exchange(self->reloadRequested_, false))
                self->reloadApps();
            return;
        }
        self->totalToMeasure_ = static_cast<int>(records.size());
        emit self->changed();
        ++self->pendingWork_;
        self->measure(records, 0);
    });
}

void UninstallStore::reloadApps()
{
    if (isLoadingApps_) {
        reloadRequested_ = true;
        return;
    }
    apps_.clear();
    footprintCache_.clear();
    loadApps();
}

void UninstallStore::dropGoneApps()
{
    if (apps_.isEmpty())
        return;
    ++pendingWork_;
    auto stillInstalled = env_.stillInstalled;
    auto checking = Workers::compute(
        [records = apps_, stillInstalled] {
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
        self->apps_.removeIf([&](const Record& r) { return gone.contains(r.bundleID); });
        for (const QString& id : gone)
            self->footprintCache_.remove(id);
        emit self->changed();
    });
}

void UninstallStore::remeasureApps()
{
    if (apps_.isEmpty())
        return;
    if (isLoadingApps_) {
        // The running pass may have measured without access; one more pass follows it.
        remeasureRequested_ = true;
        return;
    }
    const QList<Record> records = apps_;
    footprintCache_.clear();
    for (Record& app : apps_) {
        app.appBytes = app.dataBytes = app.sizeBytes = 0;
        app.sizeKnown = false;
    }
    isLoadingApps_ = true;
    measuredCount_ = 0;
    totalToMeasure_ = static_cast<int>(records.size());
    ++pendingWork_;
    emit changed();
    QTimer::singleShot(0, this, [self = shared_from_this(), records] { self->measure(records, 0); });
}

void UninstallStore::measure(QList<Record> records, qsizetype index)
{
    const auto apply = [this](const Record& record, const AppFootprint& footprint) {
        for (Record& app : apps_) {
            if (app.bundleID == record.bundleID) {
                applyMeasurement(footprint, app);
                ++measuredCount_;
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
        if (const auto cached = footprintCache_.constFind(record.bundleID); cached != footprintCache_.cend()) {
            apply(record, *cached);
            continue;
        }
        whenReady(env_.footprintScanner(record), this,
                  [self = shared_from_this(), records, index, record, apply](const AppFootprint& footprint) {
                      if (footprint.isComplete)
                          self->footprintCache_.insert(record.bundleID, footprint);
                      apply(record, footprint);
                      self->measure(records, index + 1);
                  });
        return;
    }
    finishPass();
}

void UninstallStore::finishPass()
{
    isLoadingApps_ = false;
    passListings_.reset();
    passReadings_.reset();
    sortApps(apps_);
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
    scanningApp_ = app;
    phase_ = Phase::scanning;
    emit changed();
    if (const auto cached = footprintCache_.constFind(app.bundleID); cached != footprintCache_.cend()) {
        showFootprint(app, *cached);
        return;
    }
    ++pendingWork_;
    whenReady(env_.footprintScanner(app), this, [self = shared_from_this(), app](const AppFootprint& footprint) {
        if (footprint.isComplete)
            self->footprintCache_.insert(app.bundleID, footprint);
        --self->pendingWork_;
        self->showFootprint(app, footprint);
    });
}

void UninstallStore::showFootprint(const Record& app, const AppFootprint& footprint)
{
    footprint_ = footprint;
    entryIndex_.clear();
    for (const FootprintEntry& entry : footprint.entries)
        if (!entryIndex_.contains(entry.path))
            entryIndex_.insert(entry.path, entry);
    childrenCache_.clear();
    expandedPaths_.clear();
    loadingPaths_.clear();
    selection_.paths.clear();
    for (const FootprintEntry& entry : footprint.entries)
        if (isDefaultSelected(entry, app.bundleID))
            selection_.paths.insert(entry.path);
    phase_ = Phase::footprint;
    packageDependents_.clear();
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
        if (self->phase_ != Phase::footprint || !self->footprint_ || self->footprint_->app.bundleID != id)
            return;
        self->packageDependents_ = dependents;
        emit self->changed();
    });
}

void UninstallStore::backToAppList()
{
    phase_ = Phase::apps;
    footprint_.reset();
    selection_ = {};
    entryIndex_.clear();
    childrenCache_.clear();
    expandedPaths_.clear();
    loadingPaths_.clear();
    scanningApp_.reset();
    resultCount_ = 0;
    resultBytes_ = 0;
    resultFailures_.clear();
    resultHelperRequiredCount_ = 0;
    resultRemovedApp_ = false;
    resultAppRemoval_ = AppRemoval::none;
    packageDependents_.clear();
    refreshPermissions();
    // An app another tool removed while it was open is not offered again.
    dropGoneApps();
}

// The tree

void UninstallStore::selectAllEntries()
{
    selection_.paths.clear();
    if (footprint_)
        for (const FootprintEntry& entry : footprint_->entries)
            selection_.paths.insert(entry.path);
    emit changed();
}

void UninstallStore::toggleExpansion(const FootprintEntry& entry)
{
    if (!entry.isDirectory || entry.kind == FootprintKind::appBundle)
        return;
    if (expandedPaths_.remove(entry.path)) {
        emit changed();
        return;
    }
    expandedPaths_.insert(entry.path);
    if (!childrenCache_.contains(entry.path) && !loadingPaths_.contains(entry.path)) {
        loadingPaths_.insert(entry.path);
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
        self->childrenCache_.insert(path, children);
        for (const FootprintEntry& child : children)
            self->entryIndex_.insert(child.path, child);
        self->loadingPaths_.remove(path);
        --self->pendingWork_;
        emit self->changed();
    });
}

QList<FootprintEntry> UninstallStore::children(const FootprintEntry& entry) const
{
    return childrenCache_.value(entry.path);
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
