/*
 * Takes one app from being picked to a tree of its files with ticks. selectApp() uses a cached
 * scan or starts a new one, and both ways end in show(), which resets the tree and the ticks and
 * then asks for package dependents. The data lives in the state holder, shared with the flows for
 * the app list and the run, and changes only inside update(). Slow work is opened with
 * beginWork(), and the callback that receives its result must call endWork().
 */
#include "uninstaller/UninstallFootprintFlow.h"

#include "uninstaller/UninstallStateHolder.h"
#include "uninstaller/UninstallStoreSupport.h"

namespace tarnwick {

using namespace uninstallsupport;

UninstallFootprintFlow::UninstallFootprintFlow(UninstallContext& context, UninstallStateHolder& state)
    : context_(context), state_(state)
{
}

UninstallFootprintFlow::~UninstallFootprintFlow() = default;

const UninstallState& UninstallFootprintFlow::state() const
{
    return state_.state();
}

UninstallFootprintFlow::FootprintScanner UninstallFootprintFlow::defaultScanner()
{
    return [](const Record& record) {
        return scan(record, footprintScanTimeout, [](const Record& r) { return AppFootprint::scan(r); });
    };
}

UninstallFootprintFlow::FootprintScanner
UninstallFootprintFlow::defaultScanner(std::function<AppFootprint::Roots()> roots)
{
    // The roots are asked for when the scanner is called, before scan() starts. The inner function
    // then works on that one copy, even if the app list changes meanwhile.
    return [roots = std::move(roots)](const Record& record) {
        return scan(record, footprintScanTimeout,
                    [of = roots()](const Record& r) { return AppFootprint::scan(r, of); });
    };
}

bool UninstallFootprintFlow::isDefaultSelected(const FootprintEntry& entry, const QString& bundleID)
{
    // Group containers are settled here whatever their shared flag says: they start ticked only
    // for the sibling app, and only the groups that isSiblingSharedGroup() accepts.
    if (entry.kind == FootprintKind::groupContainers)
        return bundleID == siblingBundleID && isSiblingSharedGroup(entry);
    // What another app may own, and system-owned items found only by a name, are ticked only by the user.
    return !entry.shared && !entry.foreignNameMatch;
}

bool UninstallFootprintFlow::isAppRunning() const
{
    // The footprint answers first. scanningApp stays set after the scan, so it matters only while
    // no footprint is there yet, and with neither set nothing counts as running.
    if (state().footprint)
        return !context_.runningInstances(state().footprint->app).isEmpty();
    if (state().scanningApp)
        return !context_.runningInstances(*state().scanningApp).isEmpty();
    return false;
}

void UninstallFootprintFlow::setSelection(FootprintSelection selection)
{
    state_.update([&](UninstallState& s) { s.selection = std::move(selection); });
}

void UninstallFootprintFlow::selectApp(const Record& app)
{
    state_.update([&](UninstallState& s) {
        s.scanningApp = app;
        s.phase = UninstallPhase::scanning;
    });
    const QHash<QString, AppFootprint>& cache = state().footprintCache;
    if (const auto cached = cache.constFind(app.bundleID); cached != cache.cend()) {
        // The footprint is copied because show() changes the state that the iterator points into.
        // The last argument is false since the cache already holds this one.
        show(app, AppFootprint(*cached), false);
        return;
    }
    context_.beginWork();
    whenReady(context_.scanFootprint(app), this, [this, hold = context_.hold(), app](const AppFootprint& footprint) {
        context_.endWork();
        show(app, footprint, true);
    });
}

void UninstallFootprintFlow::show(const Record& app, const AppFootprint& footprint, bool scanned)
{
    state_.update([&](UninstallState& s) {
        // A scan cut short is still shown but not kept, so picking the app again scans it again
        // instead of repeating the partial result.
        if (scanned && footprint.isComplete)
            s.footprintCache.insert(app.bundleID, footprint);
        s.footprint = footprint;
        s.entryIndex.clear();
        // When two entries have the same path, the first one stays in the index.
        for (const FootprintEntry& entry : footprint.entries)
            if (!s.entryIndex.contains(entry.path))
                s.entryIndex.insert(entry.path, entry);
        s.childrenCache.clear();
        s.expandedPaths.clear();
        s.loadingPaths.clear();
        s.selection.paths.clear();
        // The ticks are built anew from the defaults, so nothing ticked for the app shown before
        // carries over to this one.
        for (const FootprintEntry& entry : footprint.entries)
            if (isDefaultSelected(entry, app.bundleID))
                s.selection.paths.insert(entry.path);
        s.phase = UninstallPhase::footprint;
        // Emptied before the new question goes out, so the confirmation can't name the dependents
        // of the previous package.
        s.packageDependents.clear();
    });
    askPackageDependents(app);
}

// A package others need cannot go: said in the confirmation, before the user agrees, not only after.
void UninstallFootprintFlow::askPackageDependents(const Record& app)
{
    if (app.source.kind != AppInventory::AppKind::package)
        return;
    context_.beginWork();
    const std::shared_ptr<const AppRemover> remover = context_.sharedRemover();
    // The worker gets its own copy of the record and a share of the remover, so neither depends on
    // what the state does meanwhile.
    auto asking = Workers::compute([remover, app] { return remover->dependents(app); }, WorkPriority::utility);
    whenReady(std::move(asking), this,
              [this, hold = context_.hold(), id = app.bundleID](const QStringList& dependents) {
                  context_.endWork();
                  // The answer can come late. If the user asked about A and then opened B, the
                  // identifiers differ and the answer for A is dropped, as it is once the
                  // footprint is closed.
                  if (state().phase != UninstallPhase::footprint || !state().footprint ||
                      state().footprint->app.bundleID != id)
                      return;
                  state_.update([&](UninstallState& s) { s.packageDependents = dependents; });
              });
}

void UninstallFootprintFlow::close()
{
    // The app list and the footprint cache are left alone, so opening the same app again can show
    // its footprint without a scan.
    state_.update([&](UninstallState& s) {
        s.phase = UninstallPhase::apps;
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
        s.resultAppRemoval = UninstallAppRemoval::none;
        s.packageDependents.clear();
        context_.readPermissions(s);
    });
    context_.refreshHelperStatus(state_);
}

// The tree

void UninstallFootprintFlow::selectAllEntries()
{
    // This ticks the top-level entries, including shared ones and group containers that the
    // defaults leave out. Listed children are not added, and without a footprint the selection
    // ends up empty.
    state_.update([&](UninstallState& s) {
        s.selection.paths.clear();
        if (s.footprint)
            for (const FootprintEntry& entry : s.footprint->entries)
                s.selection.paths.insert(entry.path);
    });
}

void UninstallFootprintFlow::toggleExpansion(const FootprintEntry& entry)
{
    // An app bundle is handled as one item, so it never opens even though it is a directory.
    if (!entry.isDirectory || entry.kind == FootprintKind::appBundle)
        return;
    if (state().expandedPaths.contains(entry.path)) {
        // Closing keeps the listed children, so opening the folder again needs no second listing.
        state_.update([&](UninstallState& s) { s.expandedPaths.remove(entry.path); });
        return;
    }
    // The check of loadingPaths covers a folder closed and opened again before its listing
    // arrives: the first listing serves both.
    const bool load = !state().childrenCache.contains(entry.path) && !state().loadingPaths.contains(entry.path);
    if (load)
        loadChildren(entry.path, entry.kind, entry.shared);
    state_.update([&](UninstallState& s) {
        s.expandedPaths.insert(entry.path);
        if (load)
            s.loadingPaths.insert(entry.path);
    });
}

void UninstallFootprintFlow::loadChildren(const QString& path, FootprintKind kind, bool shared)
{
    context_.beginWork();
    // The lister and the home folder are copied here so that the worker doesn't reach into the
    // context from its own thread.
    auto list = context_.dependencies().listChildren;
    const QString homeFolder = context_.home();
    auto listing = Workers::compute(
        [list, path, kind, shared, homeFolder] {
            return list ? list(path, kind, shared) : AppFootprint::listChildren(path, kind, shared, homeFolder);
        },
        WorkPriority::utility);
    whenReady(std::move(listing), this, [this, hold = context_.hold(), path](const QList<FootprintEntry>& children) {
        context_.endWork();
        state_.update([&](UninstallState& s) {
            // An empty folder is stored as an empty list. It then counts as listed, and
            // toggleExpansion() doesn't read it again.
            s.childrenCache.insert(path, children);
            // Children join the index so that they can be found by path like top-level entries.
            // Unlike in show(), a later entry replaces an earlier one with the same path.
            for (const FootprintEntry& child : children)
                s.entryIndex.insert(child.path, child);
            s.loadingPaths.remove(path);
        });
    });
}

QList<FootprintEntry> UninstallFootprintFlow::children(const FootprintEntry& entry) const
{
    // A path not in the cache gives an empty list, which looks the same as an empty folder;
    // loadingPaths tells the two apart while a listing runs.
    return state().childrenCache.value(entry.path);
}

}  // namespace tarnwick
