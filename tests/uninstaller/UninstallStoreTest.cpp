/*
 * Drives the uninstall store as its window would and compares the state it publishes with what is
 * expected. A Harness stands in for the system: its fields are both the input a test prepares and
 * the record of what the store asked for. The store finishes much of its work through the Qt event
 * loop, so a test fills the harness, calls the store, runs waitFor until the store is idle or has
 * changed phase, and only then reads the result. The harness must outlive that work, because the
 * functions it hands over point back into it.
 */
#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "apps/RunningApps.h"
#include "platform/fs/Trash.h"
#include "support/SlowHelperService.h"
#include "support/TempHome.h"
#include "uninstaller/UninstallStore.h"
#include "UninstallTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPromise>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace tarnwick;
using test::bundleText;
using test::FakeCleaner;
using test::waitFor;
using namespace std::chrono_literals;
using Record = AppInventory::AppRecord;
using Phase = UninstallStore::Phase;

namespace {

// An empty name falls back to the identifier, and an empty url is built from the resulting name:
// app("a") is named "a" and sits at /Applications/a.app, while app("x", "Editor") sits at
// /Applications/Editor.app.
Record app(const QString& id, const QString& name = {}, const QString& url = {})
{
    Record r;
    r.bundleID = id;
    r.displayName = name.isEmpty() ? id : name;
    r.rawNames = {r.displayName};
    r.url = url.isEmpty() ? QStringLiteral("/Applications/%1.app").arg(r.displayName) : url;
    return r;
}

// The defaults describe a one-byte directory that needs no administrator, so a test spells out
// just what matters to it.
FootprintEntry entry(const QString& path, FootprintKind kind, qint64 bytes = 1, bool directory = true,
                     bool admin = false)
{
    // Designated initializers have to follow the declaration order of FootprintEntry. Members left
    // out keep their defaults, sizeKnown among them, which is why the unknown-size case changes it
    // afterwards.
    return FootprintEntry{
        .path = path, .kind = kind, .sizeBytes = bytes, .isDirectory = directory, .needsAdmin = admin};
}

AppFootprint footprint(const Record& a, QList<FootprintEntry> entries, bool complete = true)
{
    return AppFootprint{.app = a, .entries = std::move(entries), .isComplete = complete};
}

// Owns the fakes and the data they answer from. The lambdas read the fields at call time, so a
// test can change an answer between two calls without building a new store. Declare a harness
// before the store that uses it: locals are destroyed in reverse order, so the store then goes
// first.
struct Harness {
    test::TempHome home;
    std::shared_ptr<FakeHelperServiceManager> services = std::make_shared<FakeHelperServiceManager>();
    // Declared ahead of helper, which is configured with a raw pointer to it; members are
    // destroyed in reverse order, so the client goes before the defaults it points to.
    MemoryDefaults defaults;
    // Messages of the helper client, kept apart from `log` so that the counts a test makes of the
    // store's own messages are not disturbed.
    QStringList systemLog;
    std::unique_ptr<HelperClient> helper;
    std::shared_ptr<FakeRunningApps> running = std::make_shared<FakeRunningApps>();
    std::shared_ptr<FakeCleaner> cleaner = std::make_shared<FakeCleaner>();
    QStringList log;  // "category|message"
    // The answer to the full disk access question. It is read anew on each call, so flipping it
    // and then refreshing imitates the user changing the setting.
    bool fda = false;
    // Counts footprint scans; a number that stays the same shows that a footprint came from the
    // cache.
    int scans = 0;
    QHash<QString, AppFootprint> footprints;  // by bundle identifier; absent: an incomplete, empty one
    QList<Record> inventory;
    int inventoryCalls = 0;
    QSet<QString> gone;  // apps whose installation went after the list was read
    // Paths in the order they were listed, one item per listing, so a repeated listing shows up as
    // a second item.
    QStringList listings;
    // Holds a listing in progress while true. Atomic because the test's thread changes it while
    // the listing loops on it.
    std::atomic<bool> holdListings{false};
    QHash<QString, QList<FootprintEntry>> childLists;

    // `manager`: the service manager the helper client asks; none: the fake above.
    explicit Harness(std::shared_ptr<HelperServiceManager> manager = {})
    {
        HelperClient::Configuration c;
        c.services = manager ? manager : std::shared_ptr<HelperServiceManager>(services);
        c.defaults = &defaults;
        c.build = QStringLiteral("7");
        c.home = home.home();
        c.log = [this](const QString& category, const QString& message) { systemLog << category + u'|' + message; };
        helper = std::make_unique<HelperClient>(c);
    }

    // Builds a fresh set of dependencies on each call, all tied to this harness. Tests that need a
    // different scanner or lister take the result, replace that one function and pass it to
    // UninstallStore::create themselves.
    UninstallStore::Dependencies environment()
    {
        UninstallStore::Dependencies e;
        e.footprintScanner = [this](const Record& r) {
            ++scans;
            // The future is already finished when it is returned. An app without a prepared
            // footprint gets an empty, incomplete one, which leaves its size at zero and unknown.
            return QtFuture::makeReadyFuture(footprints.value(r.bundleID, footprint(r, {}, false)));
        };
        e.inventory = [this](const QString&) {
            ++inventoryCalls;
            return inventory;
        };
        e.stillInstalled = [this](const Record& r) { return !gone.contains(r.bundleID); };
        e.listChildren = [this](const QString& path, FootprintKind, bool) {
            // Waits by sleeping rather than through the event loop, so a test that sets
            // holdListings has to clear it again before it waits for the store to become idle.
            while (holdListings)
                std::this_thread::sleep_for(1ms);
            listings << path;
            return childLists.value(path);
        };
        e.fullDiskAccess = [this] { return fda; };
        // A borrowed pointer: the harness keeps ownership of the client.
        e.helper = helper.get();
        e.runningApps = running;
        e.cleaner = cleaner;
        e.log = [this](const QString& category, const QString& message) { log << category + u'|' + message; };
        e.home = home.home();
        // Short, so that waiting for a polled change adds little to a test's running time.
        e.pollInterval = 5ms;
        return e;
    }

    std::shared_ptr<UninstallStore> store() { return UninstallStore::create(environment()); }
};

// Keeps the order of the records, so comparing the result with a list checks sorting as well as
// membership.
QStringList idsOf(const QList<Record>& records)
{
    QStringList out;
    for (const Record& r : records)
        out << r.bundleID;
    return out;
}

}  // namespace

// Each case gives a footprint and the sizes it must yield. The bundle counts as app bytes and
// other counted entries as data: 100 for the bundle, then 7 + 3 = 10. A group container is left
// out for an ordinary app, however large. For com.vellumfold.app the shared group counts, even
// with a trailing slash, and another group does not, hence 40 rather than 49. An incomplete
// footprint or an entry of unknown size still adds its bytes but leaves the total unknown.
TEST(UninstallStoreTest, ApplyMeasurementTable)
{
    const Record other = app("com.example.editor");
    const Record sibling = app("com.vellumfold.app");
    const struct {
        const char* name;
        AppFootprint footprint;
        qint64 appBytes, dataBytes;
        bool known;
    } cases[] = {
        {"bundle and data",
         footprint(other, {entry("/A/E.app", FootprintKind::appBundle, 100), entry("/h/C", FootprintKind::caches, 7),
                           entry("/h/P", FootprintKind::preferences, 3)}),
         100, 10, true},
        {"a group container adds nothing",
         footprint(other, {entry("/A/E.app", FootprintKind::appBundle, 5),
                           entry("/h/G/group.com.vellumfold.shared", FootprintKind::groupContainers, 1'000'000'000)}),
         5, 0, true},
        {"the sibling's shared group counts",
         footprint(sibling, {entry("/h/G/group.com.vellumfold.shared/", FootprintKind::groupContainers, 40),
                             entry("/h/G/group.com.vellumfold.other", FootprintKind::groupContainers, 9)}),
         0, 40, true},
        {"no counted entries, complete", footprint(other, {}), 0, 0, true},
        {"incomplete", footprint(other, {entry("/h/C", FootprintKind::caches, 2)}, false), 0, 2, false},
        {"an unknown size", footprint(other, {[] {
                                          // Starts from a normal entry and clears the one flag;
                                          // the footprint itself stays complete, so an unknown
                                          // total can come from this entry alone.
                                          auto e = entry("/h/C", FootprintKind::caches, 2);
                                          e.sizeKnown = false;
                                          return e;
                                      }()}),
         0, 2, false},
    };
    for (const auto& c : cases) {
        Record r = c.footprint.app;
        // Starts from the opposite of the expected value, so the check below passes only if
        // applyMeasurement really writes the flag.
        r.sizeKnown = !c.known;
        UninstallInventoryFlow::applyMeasurement(c.footprint, r);
        EXPECT_EQ(r.appBytes, c.appBytes) << c.name;
        EXPECT_EQ(r.dataBytes, c.dataBytes) << c.name;
        EXPECT_EQ(r.sizeBytes, c.appBytes + c.dataBytes) << c.name;
        EXPECT_EQ(r.sizeKnown, c.known) << c.name;
    }
}

TEST(UninstallStoreTest, OrderKnownBeforeUnknownThenLargerThenName)
{
    // Sets the size fields directly, so the sorting is checked without any measuring.
    auto sized = [](const char* id, const char* name, qint64 bytes, bool known) {
        Record r = app(id, name);
        r.sizeBytes = bytes;
        r.sizeKnown = known;
        return r;
    };
    // Known sizes come first: a and b tie at 9 and go by name, then c with 5, then the two apps
    // with 1. "app 9" precedes "App 10" because names compare without regard to case and digits by
    // their value; comparing character by character would reverse them. The unknown d comes last
    // in spite of its 100 bytes.
    QList<Record> apps{sized("d", "d", 100, false), sized("c", "c", 5, true),        sized("b", "b", 9, true),
                       sized("a", "a", 9, true),    sized("n10", "App 10", 1, true), sized("n9", "app 9", 1, true)};
    UninstallInventoryFlow::sortApps(apps);
    EXPECT_EQ(idsOf(apps), (QStringList{"a", "b", "c", "n9", "n10", "d"}));
}

TEST(UninstallStoreTest, FilterDefaultSelectionAndFailureReasons)
{
    Harness h;
    // No footprints are prepared, so measuring leaves the three apps with equal, unknown sizes and
    // the order depends on names alone.
    h.inventory = {app("com.example.Editor", "Editor"), app("org.sample.viewer", "Viewer"), [] {
                       Record r = app("net.other.tool", "Tool");
                       // A name that is neither the display name nor part of the identifier, so a
                       // match on it proves that raw names are searched too.
                       r.rawNames << "Werkzeug";
                       return r;
                   }()};
    auto store = h.store();
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle(); }));

    // Blanks around a query are dropped, and a blank query matches everything. Matching ignores
    // case and looks inside the text: "sample" is found in the identifier org.sample.viewer, and
    // "e" occurs in all three apps.
    const struct {
        const char* query;
        QStringList ids;
    } queries[] = {
        {"   \n", {"com.example.Editor", "org.sample.viewer", "net.other.tool"}},
        {"EDITOR", {"com.example.Editor"}},
        {" sample ", {"org.sample.viewer"}},
        {"werkZ", {"net.other.tool"}},
        {"e", {"com.example.Editor", "org.sample.viewer", "net.other.tool"}},
        {"zzz", {}},
    };
    for (const auto& q : queries) {
        store->setQuery(q.query);
        QStringList got = idsOf(store->state().filteredApps());
        QStringList want = q.ids;
        // All sizes are unknown and zero, so the list is in name order.
        EXPECT_EQ(got, idsOf([&] {
                      // The expected order is taken from the store's own list with the unwanted
                      // apps removed, so this comparison checks that filtering keeps the order.
                      QList<Record> all = store->state().apps;
                      all.removeIf([&](const Record& r) { return !want.contains(r.bundleID); });
                      return all;
                  }()))
            << q.query;
        // Compared once more without order. The comparison above would miss a wanted identifier
        // that is absent from the store's list, since it would be missing on both sides.
        got.sort();
        want.sort();
        EXPECT_EQ(got, want) << q.query;
    }

    // What is ticked when a footprint opens. Ordinary entries are; a group container is ticked
    // only where the app is com.vellumfold.app and the group is the shared one, as other apps may
    // rely on it.
    const struct {
        const char* bundleID;
        FootprintEntry entry;
        bool selected;
    } defaults[] = {
        {"com.example.editor", entry("/h/Caches/x", FootprintKind::caches), true},
        {"com.example.editor", entry("/A/E.app", FootprintKind::appBundle), true},
        {"com.example.editor", entry("/h/G/group.com.vellumfold.shared", FootprintKind::groupContainers), false},
        {"com.vellumfold.app", entry("/h/G/group.com.vellumfold.shared", FootprintKind::groupContainers), true},
        {"com.vellumfold.app", entry("/h/G/group.com.vellumfold.other", FootprintKind::groupContainers), false},
        {"com.vellumfold.app", entry("/h/Prefs/p", FootprintKind::preferences), true},
    };
    for (const auto& d : defaults)
        EXPECT_EQ(UninstallFootprintFlow::isDefaultSelected(d.entry, d.bundleID), d.selected)
            << d.entry.path.toStdString();
}

TEST(UninstallStoreTest, FailureReasonsSortDropHelperTextAndRepeats)
{
    Harness h;
    const Record editor = app("com.example.editor", "Editor", h.home.path("Applications/Editor.app"));
    // Four entries, one failure each, so the reasons can be traced back to the table of failures
    // below.
    h.footprints[editor.bundleID] =
        footprint(editor, {entry("/h/1", FootprintKind::caches), entry("/h/2", FootprintKind::caches),
                           entry("/h/3", FootprintKind::caches), entry("/h/4", FootprintKind::caches)});
    // "x" occurs twice and must be reported once. The helper text is looked up in the current
    // language, the way the uninstaller does it, so the match does not depend on which language is
    // active. It is counted separately instead of being listed: four failures give the reasons a
    // and x and a helper count of 1.
    h.cleaner->failing = {
        {"/h/1", "x"}, {"/h/2", bundleText("clean.error.helperRequired")}, {"/h/3", "x"}, {"/h/4", "a"}};
    auto store = h.store();
    // Works without loadApps: the record passed in is enough to scan the footprint, and the phase
    // changes when the scan has been taken in.
    store->selectApp(editor);
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }));
    store->confirmUninstall();
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::done; }));
    EXPECT_EQ(store->state().failureReasons(), (QStringList{"a", "x"}));
    EXPECT_EQ(store->state().resultHelperRequiredCount, 1);
}

TEST(UninstallStoreTest, CanUninstallAndHelperNeeds)
{
    Harness h;
    const Record editor = app("com.example.editor");
    const Record slow = app("com.example.slow");
    // One entry the user can remove alone and one that needs an administrator, so the helper is
    // needed or not depending on which is selected.
    h.footprints[editor.bundleID] =
        footprint(editor, {entry("/A/E.app", FootprintKind::appBundle),
                           entry("/Library/LaunchDaemons/e.plist", FootprintKind::backgroundItems, 1, false, true)});
    auto store = h.store();
    EXPECT_EQ(store->state().phase, Phase::apps);
    EXPECT_FALSE(store->state().canUninstall());
    EXPECT_FALSE(store->state().measuringFinished());

    store->selectApp(slow);  // incomplete footprint
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }));
    EXPECT_FALSE(store->state().canUninstall());
    store->backToAppList();

    // A complete footprint opens with both entries selected, so the one administrator entry
    // already makes the selection need the helper.
    store->selectApp(editor);
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }));
    EXPECT_TRUE(store->state().canUninstall());
    EXPECT_TRUE(store->state().footprintNeedsHelper());
    EXPECT_TRUE(store->state().selectionNeedsHelper());
    EXPECT_EQ(store->state().selectedAdminCount(), 1);
    EXPECT_TRUE(store->state().selectionIncludesAppBundle());

    // With the bundle alone selected no administrator entry is left, so the helper is no longer
    // needed although the footprint still contains such an entry.
    store->setSelection({{"/A/E.app"}});
    EXPECT_FALSE(store->state().selectionNeedsHelper());
    store->setSelection({});
    EXPECT_FALSE(store->state().canUninstall());

    // Selects the administrator entry again. Without it the selection would not need the helper
    // anyway, and the check after the refresh would prove nothing.
    store->selectAllEntries();
    // Changing the fake alone does not reach the store; it learns the new status through
    // refreshPermissions, whose answer arrives later. Once the helper is ready, both "needs
    // helper" questions turn false, as they ask whether it is still lacking.
    h.services->current = HelperServiceStatus::enabled;
    store->refreshPermissions();
    ASSERT_TRUE(waitFor([&] { return store->isIdle(); }));
    EXPECT_TRUE(store->state().helperReady);
    EXPECT_FALSE(store->state().selectionNeedsHelper());
    EXPECT_FALSE(store->state().footprintNeedsHelper());
}

TEST(UninstallStoreTest, LoadsOnceMeasuresInOrderAndSorts)
{
    Harness h;
    const Record a = app("a"), b = app("b"), c = app("c");
    // Given in neither name nor size order, so the final order b (20 bytes), a (9 bytes), c
    // (unknown) can only come from sorting.
    h.inventory = {c, a, b};
    h.footprints["a"] = footprint(a, {entry("/x/a", FootprintKind::caches, 9)});
    h.footprints["b"] = footprint(b, {entry("/x/b", FootprintKind::caches, 20)});
    auto store = h.store();
    store->loadApps();
    // A second call while the first load is running, and a third after it has ended, must not read
    // the inventory again.
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle(); }));
    store->loadApps();
    EXPECT_EQ(h.inventoryCalls, 1);
    EXPECT_EQ(h.scans, 3);
    EXPECT_EQ(idsOf(store->state().apps), (QStringList{"b", "a", "c"}));
    EXPECT_TRUE(store->state().measuringFinished());
    EXPECT_EQ(store->state().footprintCache.size(), 2);  // c's footprint is incomplete

    store->selectApp(a);  // cached: no scan
    // Checked without waiting: a cached footprint opens within the call itself.
    EXPECT_EQ(store->state().phase, Phase::footprint);
    store->backToAppList();
    store->selectApp(a);
    EXPECT_EQ(h.scans, 3);
    EXPECT_EQ(store->state().apps.at(1).sizeBytes, 9);
    // The check for gone apps reads the harness on a worker: it must be back before the harness goes.
    EXPECT_TRUE(waitFor([&] { return store->isIdle(); }));
}

// Back on the list, an app another tool removed meanwhile is no longer offered; reloading reads the sources
// afresh.
TEST(UninstallStoreTest, BackLeavesOutAppsWhoseInstallationWentAndReloadReadsAfresh)
{
    Harness h;
    const Record a = app("a"), b = app("b");
    h.inventory = {a, b};
    h.footprints["a"] = footprint(a, {entry("/x/a", FootprintKind::caches, 9)});
    h.footprints["b"] = footprint(b, {entry("/x/b", FootprintKind::caches, 20)});
    auto store = h.store();
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle(); }));
    store->selectApp(a);
    // Set before going back, because the check for gone apps starts with backToAppList and reads
    // this set from a worker.
    h.gone = {"b"};
    store->backToAppList();
    ASSERT_TRUE(waitFor([&] { return store->isIdle(); }));
    EXPECT_EQ(idsOf(store->state().apps), QStringList{"a"});
    // The cached footprint goes with the app, so it cannot be opened later from stale data.
    EXPECT_FALSE(store->state().footprintCache.contains("b"));

    // The new app c has no footprint, so its size is unknown and it sorts after a.
    h.inventory = {a, app("c")};
    store->reloadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle() && store->state().measuringFinished(); }));
    EXPECT_EQ(h.inventoryCalls, 2);
    EXPECT_EQ(idsOf(store->state().apps), (QStringList{"a", "c"}));
}

TEST(UninstallStoreTest, TimedOutScanGivesZeroSizesAndCachesNothing)
{
    Harness h;
    h.inventory = {app("a"), app("b")};
    // Shared with the scan threads, which are never joined and end only after the test.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto environment = h.environment();
    // Replaces the harness scanner with the real time limit around a scan that cannot finish
    // before it. The late answer is complete and holds 99 bytes, so it would be plain to see in
    // the sizes or the cache if it were taken in.
    environment.footprintScanner = [release](const Record& r) {
        return scan(r, 5ms, [release](const Record& rec) {
            while (!*release)
                std::this_thread::sleep_for(1ms);
            return AppFootprint{.app = rec, .entries = {entry("/late", FootprintKind::caches, 99)}, .isComplete = true};
        });
    };
    auto store = UninstallStore::create(environment);
    store->loadApps();
    ASSERT_TRUE(waitFor([&] { return store->isIdle(); }));
    *release = true;
    for (const Record& r : store->state().apps) {
        EXPECT_EQ(r.sizeBytes, 0);
        EXPECT_FALSE(r.sizeKnown);
    }
    EXPECT_TRUE(store->state().footprintCache.isEmpty());
    // Apps that timed out count as measured too; otherwise the progress would never reach its end.
    EXPECT_EQ(store->state().measuredCount, 2);
}

TEST(UninstallStoreTest, RemeasuresOnlyWhenAccessBecomesGrantedAndAfterARunningPass)
{
    Harness h;
    h.inventory = {app("a")};
    // Kept outside the scanner so the test can finish the first scan when it chooses. A QPromise
    // destroyed before it is finished cancels its future, so a local one would end the scan at
    // once.
    std::shared_ptr<QPromise<AppFootprint>> held;
    auto environment = h.environment();
    environment.footprintScanner = [&](const Record& r) {
        ++h.scans;
        held = std::make_shared<QPromise<AppFootprint>>();
        held->start();
        // Taken before the branch, so the same future is returned whether the scan is answered
        // here or later by the test.
        QFuture<AppFootprint> f = held->future();
        if (h.scans > 1) {  // later passes answer at once
            held->addResult(footprint(r, {entry("/x", FootprintKind::caches, 3)}));
            held->finish();
        }
        return f;
    };
    auto store = UninstallStore::create(environment);
    store->loadApps();
    // Waits for the scan to start rather than for the store to be idle, since the pass cannot end
    // while the promise is held.
    ASSERT_TRUE(waitFor([&] { return h.scans == 1; }));

    h.fda = true;
    store->refreshAfterActivation();  // granted during the pass: remeasured once it ends
    EXPECT_EQ(h.scans, 1);
    // The first pass ends without a size, so the 3 bytes seen afterwards must come from the second
    // pass.
    held->addResult(footprint(app("a"), {}, false));
    held->finish();
    ASSERT_TRUE(waitFor([&] { return h.scans == 2 && store->isIdle(); }));
    EXPECT_EQ(store->state().apps.at(0).sizeBytes, 3);

    // Neither unchanged access nor its loss starts a pass, so the count stays at 2. The loss still
    // has to be noticed: only then is the next grant a change, which brings the third scan.
    store->refreshAfterActivation();  // stays granted
    h.fda = false;
    store->refreshAfterActivation();  // lost
    ASSERT_TRUE(waitFor([&] { return store->isIdle(); }));
    EXPECT_EQ(h.scans, 2);
    h.fda = true;
    store->refreshAfterActivation();
    ASSERT_TRUE(waitFor([&] { return h.scans == 3 && store->isIdle(); }));
}

TEST(UninstallStoreTest, TreeListsEachFolderOnce)
{
    Harness h;
    const Record editor = app("com.example.editor");
    const FootprintEntry support = entry("/h/Support/Editor", FootprintKind::appSupport);
    const FootprintEntry bundle = entry("/A/Editor.app", FootprintKind::appBundle);
    const FootprintEntry file = entry("/h/Prefs/e.plist", FootprintKind::preferences, 1, false);
    h.footprints[editor.bundleID] = footprint(editor, {bundle, support, file});
    h.childLists[support.path] = {entry("/h/Support/Editor/a", FootprintKind::appSupport, 4),
                                  entry("/h/Support/Editor/b", FootprintKind::appSupport, 6)};
    auto store = h.store();
    store->selectApp(editor);
    ASSERT_TRUE(waitFor([&] { return store->state().phase == Phase::footprint; }));
    EXPECT_TRUE(store->children(support).isEmpty());

    // Neither an app bundle, although it is a directory, nor a plain file can be expanded.
    store->toggleExpansion(bundle);
    store->toggleExpansion(file);
    EXPECT_TRUE(store->state().expandedPaths.isEmpty());

    h.holdListings = true;
    store->toggleExpansion(support);
    store->toggleExpansion(support);  // collapses while the listing runs; no second listing
    store->toggleExpansion(support);
    EXPECT_TRUE(store->state().loadingPaths.contains(support.path));
    EXPECT_TRUE(store->state().expandedPaths.contains(support.path));
    h.holdListings = false;
    ASSERT_TRUE(waitFor([&] { return store->isIdle(); }));
    // Three toggles of a listed folder, ending collapsed. The children come from the cache, so the
    // path still appears once in the listings.
    store->toggleExpansion(support);
    store->toggleExpansion(support);
    store->toggleExpansion(support);
    EXPECT_EQ(h.listings, QStringList{support.path});
    EXPECT_EQ(store->children(support).size(), 2);
    EXPECT_TRUE(store->state().entryIndex.contains("/h/Support/Editor/b"));

    FootprintSelection s = store->state().selection;
    // Deselecting one child of a selected folder leaves its other children selected, which
    // requires the cached children. The sum is the bundle's 1, child b's 6 and the file's 1, so 8;
    // the folder's own size no longer counts.
    s.toggle("/h/Support/Editor/a", store->state().childrenCache);
    store->setSelection(s);
    EXPECT_EQ(store->state().selectedBytes(), 1 + 6 + 1);

    // A folder gone before its listing gives no children.
    const FootprintEntry gone = entry(h.home.path("vanished"), FootprintKind::caches);
    auto environment = h.environment();
    // Without a function from the harness, the answer has to come from the store's own listing.
    environment.listChildren = {};
    h.footprints[editor.bundleID] = footprint(editor, {gone});
    auto disk = UninstallStore::create(environment);
    disk->selectApp(editor);
    ASSERT_TRUE(waitFor([&] { return disk->state().phase == Phase::footprint; }));
    disk->toggleExpansion(gone);
    ASSERT_TRUE(waitFor([&] { return disk->isIdle(); }));
    // The empty result is cached as well, which tells a folder that was listed and found empty
    // from one not listed yet.
    EXPECT_TRUE(disk->state().childrenCache.contains(gone.path));
    EXPECT_TRUE(disk->children(gone).isEmpty());
}

// One click asks once: a refusal is the answer (no second registration, no settings page that would ask
// again), and a click while the first is still asking asks nothing more.
TEST(UninstallStoreTest, EnableHelperAsksOnceAndARefusalIsTheAnswer)
{
    Harness h;
    h.services->registerError = HelperServiceError::refused(QStringLiteral("denied"));
    auto store = h.store();
    store->enableHelper();
    store->enableHelper();
    // Still true right after the calls: the answer is taken in later, when waitFor runs the event
    // loop. The second click therefore falls into the first request.
    EXPECT_TRUE(store->enablingHelper());
    ASSERT_TRUE(waitFor([&] { return !store->enablingHelper(); }));
    EXPECT_EQ(h.services->calls, QStringList{"register"});
    EXPECT_EQ(h.log.value(0), "system|helper.enable.requested");
    // Asserted, not just expected, because the next line reads item 1. Two messages for two clicks
    // also show that the second click logged nothing.
    ASSERT_EQ(h.log.size(), 2);
    EXPECT_TRUE(h.log.at(1).startsWith("system|helper.enable.failed ")) << h.log.at(1).toStdString();
    EXPECT_FALSE(store->state().helperReady);

    // A refusal does not block later attempts: with the error gone, the next click registers again
    // and succeeds.
    h.services->registerError.reset();
    h.services->calls.clear();
    store->enableHelper();
    ASSERT_TRUE(waitFor([&] { return !store->enablingHelper(); }));
    EXPECT_EQ(h.services->calls, QStringList{"register"});
    EXPECT_TRUE(store->state().helperReady);
}

// Enable helper with a service manager and a password prompt that answer only when the window lets them: the
// window runs, the user is asked once, and the helper is ready afterwards.
TEST(UninstallStoreTest, PermissionRefreshesWithASlowServiceManagerNeverFreezeTheWindow)
{
    // Declared before the harness, whose helper client uses its manager, so that it is destroyed
    // after both the harness and the store.
    test::SlowHelperService slow;
    Harness h(slow.manager);
    auto store = h.store();
    // Creating the store already starts a read of the helper's status, so this has to settle
    // before the first status is checked.
    ASSERT_TRUE(waitFor([&] { return store->isIdle(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(store->state().helperReady);
    // A refresh, and the return from an app's footprint to the list, read the helper again.
    const std::function<void()> reads[] = {[&] { store->refreshPermissions(); }, [&] { store->backToAppList(); }};
    for (const auto& read : reads) {
        // The status starts as false and each round ends with false again, so every step is a real
        // change and the second way of reading starts from the same state as the first.
        for (const bool enabled : {true, false}) {
            slow.setEnabled(enabled);
            read();
            // Checked before any event runs: the call must return with the old status in place
            // instead of waiting for the service manager.
            EXPECT_EQ(store->state().helperReady, !enabled) << "the last status stands until the answer";
            ASSERT_TRUE(waitFor([&] { return store->isIdle(); }, std::chrono::seconds(20)));
            EXPECT_EQ(store->state().helperReady, enabled);
        }
    }
    EXPECT_TRUE(slow.everyRunWasReleasedByTheWindow());
}

TEST(UninstallStoreTest, EnableHelperWithASlowPromptNeverFreezesTheWindow)
{
    test::SlowHelperService slow;
    Harness h(slow.manager);
    auto store = h.store();
    store->enableHelper();
    // The limit is longer than elsewhere because registration and the prompt each wait for the
    // window.
    ASSERT_TRUE(waitFor([&] { return !store->enablingHelper(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(slow.everyRunWasReleasedByTheWindow());
    EXPECT_EQ(slow.prompts().size(), 1);
    EXPECT_TRUE(slow.enabled());
    EXPECT_TRUE(store->state().helperReady);
}
