/*
 * Fills the list of installed apps and then measures them one by one. startLoading() reads the
 * list on a worker, measure() goes through a fixed copy of it, and finishPass() sorts the result
 * and starts the pass that was asked for meanwhile. isLoadingApps is the lock: it is set before a
 * pass begins and cleared when the list turns out empty or in finishPass(), and requests that come
 * in between only set a flag. Whoever calls measure() from index 0 must have called beginWork(),
 * which finishPass() closes.
 */
#include "uninstaller/UninstallInventoryFlow.h"

#include "uninstaller/UninstallContext.h"
#include "uninstaller/UninstallStateHolder.h"
#include "uninstaller/UninstallStoreSupport.h"

#include "core/LanguageStore.h"
#include "platform/data/Format.h"
#include "rules/RuleStore.h"

#include <QTimer>

#include <algorithm>

namespace tarnwick {

using namespace uninstallsupport;

namespace {

// The apps the rule set in use and the relocation catalogue know folders of.
QList<KnownApp> ruleSetKnownApps()
{
    // When no active rule set loads, the baseline one serves, so there is still a source of known
    // folders.
    const std::optional<CleanupRuleSet> active = RuleStore::loadActive();
    return KnownAppFolders::knownApps(active ? *active : RuleStore::loadBaseline());
}

// Writes one app's sizes into the list, matching by identifier because positions may have shifted.
// An app that left the list during the pass is not found and not counted, so measuredCount can end
// below totalToMeasure.
void applyTo(UninstallState& state, const AppInventory::AppRecord& record, const AppFootprint& footprint)
{
    for (AppInventory::AppRecord& app : state.apps) {
        if (app.bundleID == record.bundleID) {
            UninstallInventoryFlow::applyMeasurement(footprint, app);
            ++state.measuredCount;
            return;
        }
    }
}

}  // namespace

UninstallInventoryFlow::UninstallInventoryFlow(UninstallContext& context, UninstallStateHolder& state)
    : context_(context), state_(state)
{
}

UninstallInventoryFlow::~UninstallInventoryFlow() = default;

const UninstallState& UninstallInventoryFlow::state() const
{
    return state_.state();
}

QString UninstallInventoryFlow::measuringLabel(int measured, int total)
{
    return formatLocalized(bundleText(QStringLiteral("uninstall.measuring")), {measured, total});
}

void UninstallInventoryFlow::applyMeasurement(const AppFootprint& footprint, Record& record)
{
    // Splits the entries into app and data bytes. With a bundle of 300, caches of 50 and a shared
    // folder of 20, appBytes is 300, dataBytes 50 and sizeBytes 350.
    const bool sibling = footprint.app.bundleID == siblingBundleID;
    qint64 appBytes = 0;
    qint64 dataBytes = 0;
    // An incomplete scan makes the size unknown from the start, whatever its entries say.
    bool known = footprint.isComplete;
    for (const FootprintEntry& entry : footprint.entries) {
        if (entry.kind == FootprintKind::groupContainers && !(sibling && isSiblingSharedGroup(entry)))
            continue;
        // An item another listed app would claim too may be that app's: not counted for this one.
        if (entry.shared && entry.kind != FootprintKind::groupContainers)
            continue;
        (entry.kind == FootprintKind::appBundle ? appBytes : dataBytes) += entry.sizeBytes;
        // One counted entry of unknown size makes the total unknown. Skipped entries don't reach
        // this line, so they have no say.
        known = known && entry.sizeKnown;
    }
    record.appBytes = appBytes;
    record.dataBytes = dataBytes;
    record.sizeBytes = appBytes + dataBytes;
    record.sizeKnown = known;
}

void UninstallInventoryFlow::sortApps(QList<Record>& apps)
{
    // The collator is made once for the whole sort, not for each comparison.
    const QCollator collator = AppInventory::displayNameCollator();
    std::stable_sort(apps.begin(), apps.end(), [&](const Record& a, const Record& b) {
        // Whether a size is known outranks the size itself: known 10, unknown 900 and known 40
        // come out as 40, 10, 900. Apps not yet measured all have the same size of zero and fall
        // through to the name.
        if (a.sizeKnown != b.sizeKnown)
            return a.sizeKnown;
        if (a.sizeBytes != b.sizeBytes)
            return a.sizeBytes > b.sizeBytes;
        return collator.compare(a.displayName, b.displayName) < 0;
    });
}

AppFootprint::Roots UninstallInventoryFlow::scanRoots() const
{
    // Built anew at each call, so it follows the list as it shrinks or grows. Outside a pass the
    // listings and readings are null and a scan shares nothing; knownApps_ is null until the first
    // list has been read.
    AppFootprint::Roots roots;
    roots.home = context_.dependencies().home;
    roots.listedApps = state().apps;
    roots.listings = passListings_;
    roots.readings = passReadings_;
    roots.knownApps = knownApps_;
    return roots;
}

void UninstallInventoryFlow::loadApps()
{
    if (state().isLoadingApps || !state().apps.isEmpty())
        return;
    startLoading(false);
}

void UninstallInventoryFlow::reloadApps()
{
    if (state().isLoadingApps) {
        // Starting now would run two passes over the same counters. The flag is taken up when the
        // running pass ends, and several requests made meanwhile become one.
        reloadRequested_ = true;
        return;
    }
    startLoading(true);
}

void UninstallInventoryFlow::startLoading(bool afresh)
{
    context_.beginWork();
    state_.update([&](UninstallState& s) {
        // Only a fresh load empties the cache. Otherwise measure() takes the footprints already
        // there and scans just the apps without one.
        if (afresh) {
            s.apps.clear();
            s.footprintCache.clear();
        }
        s.isLoadingApps = true;
        s.measuredCount = 0;
        s.totalToMeasure = 0;
    });

    // The language and the two dependencies are read here and copied into the worker, which then
    // doesn't touch the context.
    const QString language = LanguageStore::shared().effectiveLanguage();
    auto inventory = context_.dependencies().inventory;
    auto knownApps = context_.dependencies().knownApps;
    struct Loaded {
        AppInventory::Listing listing;
        std::shared_ptr<const QList<KnownApp>> known;
    };
    auto loading = Workers::compute(
        [inventory, knownApps, language] {
            Loaded loaded;
            // A given source of known apps replaces the one built on the rule set. Either way it
            // runs on the worker, since loading rules may read files.
            loaded.known = std::make_shared<const QList<KnownApp>>(knownApps ? knownApps() : ruleSetKnownApps());
            if (inventory) {
                loaded.listing = inventory(language);
                return loaded;
            }
            AppInventory::Options options;
            options.language = language;
            AppInventory::Report report;
            // The call also fills the report, so it has to be finished before the listing is put
            // together from both.
            QList<Record> apps = AppInventory::installedApps(options, &report);
            loaded.listing = AppInventory::Listing(std::move(apps), report);
            return loaded;
        },
        WorkPriority::utility);
    whenReady(std::move(loading), this, [this, hold = context_.hold()](const Loaded& loaded) {
        const QList<Record>& records = loaded.listing.apps;
        // Stored before measuring starts, because scanRoots() hands it to the scans.
        knownApps_ = loaded.known;
        context_.endWork();
        // The apps show up in the list unmeasured at first. An empty list has no measuring pass to
        // end it, so the loading flag is cleared right here.
        state_.update([&](UninstallState& s) {
            s.apps = records;
            s.packageManagerAnswered = loaded.listing.report.packageManagerAnswered;
            if (records.isEmpty())
                s.isLoadingApps = false;
            else
                s.totalToMeasure = static_cast<int>(records.size());
        });
        if (records.isEmpty()) {
            // Must come after isLoadingApps is cleared, or reloadApps() would only set the flag
            // again. The exchange resets the request, so an empty result doesn't repeat by itself.
            if (std::exchange(reloadRequested_, false))
                reloadApps();
            return;
        }
        // Reading the list was one piece of work, closed above; the measuring pass is a second one
        // that finishPass() closes.
        context_.beginWork();
        measure(records, 0);
    });
}

void UninstallInventoryFlow::dropGoneApps()
{
    if (state().apps.isEmpty())
        return;
    context_.beginWork();
    auto stillInstalled = context_.dependencies().stillInstalled;
    auto checking = Workers::compute(
        [records = state().apps, stillInstalled] {
            QSet<QString> gone;
            for (const Record& record : records)
                if (!(stillInstalled ? stillInstalled(record) : AppInventory::isStillInstalled(record)))
                    gone.insert(record.bundleID);
            return gone;
        },
        WorkPriority::utility);
    whenReady(std::move(checking), this, [this, hold = context_.hold()](const QSet<QString>& gone) {
        context_.endWork();
        if (gone.isEmpty())
            return;
        // Removal goes by identifier on the current list, so sizes measured during the check are
        // kept. The cached footprints go too.
        state_.update([&](UninstallState& s) {
            s.apps.removeIf([&](const Record& r) { return gone.contains(r.bundleID); });
            for (const QString& id : gone)
                s.footprintCache.remove(id);
        });
    });
}

void UninstallInventoryFlow::remeasureApps()
{
    if (state().apps.isEmpty())
        return;
    if (state().isLoadingApps) {
        // The running pass may have measured without access; one more pass follows it.
        remeasureRequested_ = true;
        return;
    }
    const QList<Record> records = state().apps;
    context_.beginWork();
    state_.update([&](UninstallState& s) {
        // Without this, measure() would find each complete footprint in the cache and scan nothing
        // again.
        s.footprintCache.clear();
        for (Record& app : s.apps) {
            app.appBytes = app.dataBytes = app.sizeBytes = 0;
            app.sizeKnown = false;
        }
        s.isLoadingApps = true;
        s.measuredCount = 0;
        s.totalToMeasure = static_cast<int>(records.size());
    });
    // The first scan starts from the event loop, so this call returns first, also when
    // finishPass() made it.
    QTimer::singleShot(0, this, [this, hold = context_.hold(), records] { measure(records, 0); });
}

// Works through the records with at most one scan running. Cached apps are handled in the loop;
// the first one without a footprint starts a scan and leaves, and its callback goes on with the
// next index. With records 0 and 1 cached, the first call applies both, scans 2 and returns, and
// the callback enters with 3. The list is passed by value so that changes to the shown list can't
// shift the index.
void UninstallInventoryFlow::measure(QList<Record> records, qsizetype index)
{
    // The apps' scans list the same Library folders: within the pass they share the listings of
    // folders that stay unchanged.
    if (index == 0) {
        // Made only at index 0: the callbacks come back with a higher index and must keep the
        // caches that earlier scans filled.
        passListings_ = std::make_shared<DirWalker::ListingCache>();
        passReadings_ = std::make_shared<const FootprintReadings>();
    }
    for (; index < records.size(); ++index) {
        const Record record = records.at(index);
        const QHash<QString, AppFootprint>& cache = state().footprintCache;
        if (const auto cached = cache.constFind(record.bundleID); cached != cache.cend()) {
            // Copied first, because the update below changes the state that owns the cache.
            const AppFootprint footprint = *cached;
            state_.update([&](UninstallState& s) { applyTo(s, record, footprint); });
            continue;
        }
        whenReady(context_.scanFootprint(record), this,
                  [this, hold = context_.hold(), records, index, record](const AppFootprint& footprint) {
                      state_.update([&](UninstallState& s) {
                          // A partial footprint gives the app its sizes but isn't cached, so
                          // opening that app later scans it again.
                          if (footprint.isComplete)
                              s.footprintCache.insert(record.bundleID, footprint);
                          applyTo(s, record, footprint);
                      });
                      measure(records, index + 1);
                  });
        return;
    }
    finishPass();
}

void UninstallInventoryFlow::finishPass()
{
    // Given up with the pass, so that a later scan reads the folders as they are then.
    passListings_.reset();
    passReadings_.reset();
    context_.endWork();
    // The list is sorted once at the end; during the pass it keeps the order the inventory gave.
    state_.update([](UninstallState& s) {
        s.isLoadingApps = false;
        sortApps(s.apps);
    });
    // Both requests need isLoadingApps cleared above, or they would only be queued again. A reload
    // measures everything anyway, so it also settles a pending request to measure again.
    if (std::exchange(reloadRequested_, false)) {
        remeasureRequested_ = false;
        reloadApps();
    } else if (std::exchange(remeasureRequested_, false)) {
        remeasureApps();
    }
}

}  // namespace tarnwick
