/*
 * Checks the cleanup store and the queries over its state, using small hand-built rule sets and
 * the fixture's fake platform, apps, helper and defaults. Query tests fill a CleanupState directly
 * and read it through CleanupQueries with facts(), with no store involved. Store tests get a store
 * from makeStore or build and put it into a phase with edit, which reaches the state holder the
 * fixture keeps for that store. Fakes are set before the store or query that should see them. The
 * helper's status arrives through the event loop, so tests wait for it, while counts of
 * stateChanged are compared before events are pumped again.
 */
#include "CleanupFixture.h"

#include <QSignalSpy>
#include <QTest>

#include "support/SlowHelperService.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

class CleanupStoreTest : public CleanupFixture {};

// Starts from the empty rule set and fills in just a version and the categories. The text tables
// stay as empty() leaves them, so a test that needs titles inserts its own.
CleanupRuleSet rulesOf(QList<RuleCategory> categories)
{
    CleanupRuleSet rules = CleanupRuleSet::empty();
    rules.rulesVersion = QStringLiteral("7");
    rules.categories = std::move(categories);
    return rules;
}

}  // namespace

// A longer code is shortened until a table matches: zh-Hans-CN with tables en and zh gives zh, but
// with zh-Hans also present the more specific table wins. When nothing matches the answer is en,
// even if the rules carry no table at all.
TEST_F(CleanupStoreTest, RulesLanguageFallsBackThroughTheCodeToEnglish)
{
    struct Case {
        QString code;
        QStringList tables;
        QString expected;
    };
    const Case cases[] = {
        {"zh-Hans-CN", {"en", "zh"}, "zh"},
        {"zh-Hans-CN", {"zh-Hans", "zh"}, "zh-Hans"},
        {"zh-Hans-CN", {"zh-Hans-CN"}, "zh-Hans-CN"},
        {"zh-Hans-CN", {}, "en"},
        {"de", {"en", "fr"}, "en"},
        {"de", {}, "en"},
        {"fr", {"fr"}, "fr"},
    };
    for (const Case& c : cases) {
        // SetUp built the language store while the platform still said en-US, so these cases pass
        // only if the language is looked up when the query runs rather than remembered from then.
        platform.languages = {c.code};
        CleanupRuleSet rules = rulesOf({});
        // Only the table's name matters to this query; the single entry just makes the table
        // exist.
        for (const QString& table : c.tables)
            rules.i18n.insert(table, {{"k", "v"}});
        CleanupState state;
        state.rules = rules;
        EXPECT_EQ(CleanupQueries(state, facts()).rulesLanguage(), c.expected) << c.code.toStdString();
    }
}

TEST_F(CleanupStoreTest, PlannedActionsKeepTheOSRange)
{
    platform.os = QStringLiteral("12");  // runs as 12.0.0
    struct Case {
        std::optional<QString> minOS;
        std::optional<QString> maxOS;
        bool planned;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true}, {"12", std::nullopt, true},  {"12.0.0", std::nullopt, true},
        {"12.0.1", std::nullopt, false},    {"13", std::nullopt, false}, {std::nullopt, "12", true},
        {std::nullopt, "11.9", false},      {"11", "12.1", true},        {"x.y", std::nullopt, true},
    };
    RuleItem owner = item("i", {});
    // Each case becomes one action named after its index, all in the same item, so a single query
    // answers the whole table and the id leads back to the case.
    for (int n = 0; n < int(std::size(cases)); ++n) {
        RuleAction each = action(QStringLiteral("a%1").arg(n));
        each.minOS = cases[n].minOS;
        each.maxOS = cases[n].maxOS;
        owner.actions.append(each);
    }
    const CleanupState state;
    const QList<RuleAction> planned = CleanupQueries(state, facts()).plannedActions(owner);
    for (int n = 0; n < int(std::size(cases)); ++n) {
        const bool found = std::any_of(planned.begin(), planned.end(),
                                       [&](const RuleAction& a) { return a.id == QStringLiteral("a%1").arg(n); });
        EXPECT_EQ(found, cases[n].planned) << n;
    }
}

// An item is listed when it has something to act on: "gone" and the detected "absent" point at a
// folder that was never created and drop out. A detected item whose application already has a rule
// item is folded into that item instead of appearing twice, and one without a counterpart is
// listed after the rule items.
TEST_F(CleanupStoreTest, ApplicableItemsMergeDetectionsAndListLeftoversOnlyInApp)
{
    home.writeFile(QStringLiteral("present/file"));
    const RulePath present = homePath(QStringLiteral("~/present"));
    const RulePath missing = homePath(QStringLiteral("~/missing"));

    RuleItem browser = item("browser", {action("browser.cache", {present})});
    browser.detect = DetectRule{QStringLiteral("com.example.browser"), std::nullopt, std::nullopt, std::nullopt};
    installed.pathsByIdentifier.insert(QStringLiteral("com.example.browser"),
                                       {QStringLiteral("/Applications/Browser.app")});
    const RuleItem gone = item("gone", {action("gone.cache", {missing})});
    const RuleItem logs = item("logs", {action("logs.old", {present})});

    RuleItem detectedBrowser = item("app.detected.com.example.browser", {action("detected.browser.logs", {present})});
    // The shared detection rule, with the same bundle identifier, is what ties this detected item
    // to the rule item "browser".
    detectedBrowser.detect = browser.detect;
    RuleItem detectedEditor = item("app.detected.com.example.editor", {action("detected.editor.cache", {present})});
    detectedEditor.detect = DetectRule{QStringLiteral("com.example.editor"), std::nullopt, std::nullopt, 1};
    RuleItem detectedAbsent = item("app.detected.com.example.absent", {action("detected.absent", {missing})});

    CleanupState state;
    // The categories are given in the opposite of their order values, so the sorted result below
    // cannot come from insertion order.
    state.rules = rulesOf({category("app", 1, {browser, gone}), category("system", 0, {logs})});
    state.detectedAppItems = {detectedBrowser, detectedEditor, detectedAbsent};
    const CleanupQueries queries(state, facts());

    const auto categories = queries.sortedCategories();
    // A fatal check, because the lines after it index both categories.
    ASSERT_EQ(categories.size(), 2);
    EXPECT_EQ(categories[0].id, "system");

    QStringList appIDs;
    for (const auto& each : queries.applicableItems(categories[1]))
        appIDs << each.id;
    EXPECT_EQ(appIDs, (QStringList{"browser", "app.detected.com.example.editor"}));
    // The rule item carries the detected actions it lacked.
    const RuleItem merged = queries.applicableItems(categories[1]).front();
    ASSERT_EQ(merged.actions.size(), 2);
    // The rule item's own action stays first and the detected one is appended.
    EXPECT_EQ(merged.actions[1].id, "detected.browser.logs");

    QStringList systemIDs;
    for (const auto& each : queries.applicableItems(categories[0]))
        systemIDs << each.id;
    // Detected items belong to the "app" category alone; "system" shows just its own rule item.
    EXPECT_EQ(systemIDs, QStringList{"logs"});
}

TEST_F(CleanupStoreTest, ResultQueriesTable)
{
    home.writeFile(QStringLiteral("present/file"));
    const RulePath present = homePath(QStringLiteral("~/present"));
    const RuleItem full = item("full", {action("full.a", {present}), action("full.b", {present})});
    const RuleItem zero = item("zero", {action("zero.a", {present})});
    const RuleItem incomplete = item("incomplete", {action("incomplete.a", {present})});
    const RuleItem unscanned = item("unscanned", {action("unscanned.a", {present})});
    // Neither in the rules nor among the results. Unlike "unscanned", which is in the rules and
    // counts as empty without a result, this one must not be reported as empty.
    RuleItem detected = item("app.detected.x", {action("detected.a", {present})});
    CleanupState state;
    state.rules = rulesOf({category("c", 0, {full, zero, incomplete, unscanned})});
    // Only one title has a text. An action's title is that of its owning item: full.b leads to
    // "full" and then "Full caches", zero.a gets the bare key "zero.title", and an unknown action
    // gets its own id back.
    state.rules.i18n.insert("en", {{"full.title", "Full caches"}});
    state.results = {resultOf("full.a", "full", {100, 20}), resultOf("full.b", "full", {3}),
                     resultOf("zero.a", "zero", {}), resultOf("incomplete.a", "incomplete", {}, true)};
    const CleanupQueries queries(state, facts());

    // isItemEmpty
    EXPECT_FALSE(queries.isItemEmpty(full));
    EXPECT_TRUE(queries.isItemEmpty(zero));
    EXPECT_FALSE(queries.isItemEmpty(incomplete));  // 0 bytes, but not everything was read
    EXPECT_TRUE(queries.isItemEmpty(unscanned));
    EXPECT_FALSE(queries.isItemEmpty(detected));

    // Sums all actions of the item: 100 + 20 from full.a and 3 from full.b.
    EXPECT_EQ(queries.itemBytes("full"), 123);
    EXPECT_EQ(queries.itemBytes("nobody"), 0);
    EXPECT_EQ(queries.result("full.b")->matches.size(), 1);
    EXPECT_FALSE(queries.result("nothing").has_value());

    // itemTitle
    EXPECT_EQ(queries.itemTitle("full.b"), "Full caches");
    EXPECT_EQ(queries.itemTitle("zero.a"), "zero.title");
    EXPECT_EQ(queries.itemTitle("no.such.action"), "no.such.action");

    // Changed after the queries object was made, and the sums below must follow, so the queries
    // read the live state instead of a copy. full.a brings 2 files and 120 bytes, zero.a nothing,
    // and a checked id without a result is ignored. full.b is not checked, so its 3 bytes stay
    // out.
    state.checked = {"full.a", "zero.a", "not.scanned"};
    EXPECT_EQ(queries.selectedFileCount(), 2);
    EXPECT_EQ(queries.selectedBytes(), 120);
}

// The action's tier, when it has one, replaces the item's tier rather than adding to it: a user
// action in a system item is allowed with no permission at all. Without an action, or with an
// action that names no tier, the item's tier decides. The two permissions are independent, so full
// disk access does not stand in for the helper, nor the helper for full disk access.
TEST_F(CleanupStoreTest, PermissionStatusByTier)
{
    struct Case {
        PermissionTier itemTier;
        std::optional<PermissionTier> actionTier;
        bool passAction;
        bool fda, helper;
        CleanupStore::PermissionStatus expected;
    };
    using S = CleanupStore::PermissionStatus;
    using T = PermissionTier;
    const Case cases[] = {
        {T::user, std::nullopt, true, false, false, S::allowed},
        {T::fda, std::nullopt, true, false, true, S::needsFullDiskAccess},
        {T::fda, std::nullopt, true, true, false, S::allowed},
        {T::system, std::nullopt, true, true, false, S::needsHelper},
        {T::system, std::nullopt, true, false, true, S::allowed},
        {T::user, T::system, true, true, false, S::needsHelper},
        {T::user, T::system, false, true, false, S::allowed},  // no action: the item's tier
        {T::system, T::user, true, false, false, S::allowed},
        {T::fda, T::system, false, true, false, S::allowed},
    };
    for (const Case& c : cases) {
        CleanupState state;
        state.fdaGranted = c.fda;
        state.helperReady = c.helper;
        const RuleAction a = action("a", {}, true, c.actionTier);
        const RuleItem i = item("i", {a}, true, c.itemTier);
        EXPECT_EQ(CleanupQueries(state, facts()).permissionStatus(i, c.passAction ? &a : nullptr), c.expected);
    }
}

TEST_F(CleanupStoreTest, ConstructionReadsSettingsAndPermissions)
{
    // The store edition never has the permissions, whatever the overrides say; nothing is probed.
    auto store = makeStore(rulesOf({}), {}, DistributionChannel::macAppStore, true, true);
    EXPECT_FALSE(store->state().fdaGranted);
    EXPECT_FALSE(store->state().helperReady);
    EXPECT_EQ(fdaProbeCalls, 0);
    EXPECT_EQ(helper->statusCalls, 0);

    // The direct edition probes when there is no override.
    fdaProbe = true;
    helper->current = HelperServiceStatus::enabled;
    store = makeStore(rulesOf({}));
    EXPECT_TRUE(store->state().fdaGranted);
    // Full disk access is known as soon as the store exists, but the helper's status needs the
    // event loop to run before it shows.
    EXPECT_TRUE(QTest::qWaitFor([&] { return store->state().helperReady; }, 5000));
    // A refresh reads the helper in the background: the last status stands until the answer.
    for (auto status :
         {HelperServiceStatus::notRegistered, HelperServiceStatus::requiresApproval, HelperServiceStatus::notFound}) {
        // Each round starts and ends with the helper enabled, so every one of the three statuses
        // has to cause a visible change from ready to not ready.
        helper->current = status;
        store->refreshPermissions();
        EXPECT_TRUE(store->state().helperReady);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !store->state().helperReady; }, 5000));
        helper->current = HelperServiceStatus::enabled;
        store->refreshPermissions();
        EXPECT_TRUE(QTest::qWaitFor([&] { return store->state().helperReady; }, 5000));
    }
    // The override wins over the probe, which would still answer true here.
    store = makeStore(rulesOf({}), {}, DistributionChannel::direct, false, std::nullopt);
    EXPECT_FALSE(store->state().fdaGranted);

    // "stats.totalCleanedBytes" reads as every stored count does: a whole number within 64 bits, or the digits
    // a settings file edited by hand keeps; "cleanupPriority" absent means on.
    struct Case {
        QVariant stored;
        qint64 expected;
    };
    // The last value is 2^63, one more than a signed 64-bit count can hold, so it reads as 0
    // instead of wrapping to a negative total. Fractions and byte arrays also read as 0, while a
    // boolean counts as 0 or 1.
    const Case cases[] = {{QVariant(), 0},
                          {QVariant(qint64(5000000000)), 5000000000},
                          {QVariant(42), 42},
                          {QVariant(QStringLiteral("1234")), 1234},
                          {QVariant(QByteArray("1234")), 0},
                          {QVariant(true), 1},
                          {QVariant(12.5), 0},
                          {QVariant(qulonglong(1) << 63), 0}};
    for (const Case& c : cases) {
        // An invalid variant stands for a missing key, so the key is removed rather than stored
        // with an empty value.
        if (c.stored.isValid())
            standard->set(CleanupStore::totalCleanedBytesKey, c.stored);
        else
            standard->remove(CleanupStore::totalCleanedBytesKey);
        EXPECT_EQ(makeStore(rulesOf({}))->state().totalCleanedBytes, c.expected) << c.stored.toString().toStdString();
    }
    EXPECT_TRUE(makeStore(rulesOf({}))->state().cleanupPriorityEnabled);
    // This setting lives in the injected defaults, whereas the cleaned total above is read from
    // the standard ones.
    defaults.set(CleanupStore::cleanupPriorityKey, false);
    EXPECT_FALSE(makeStore(rulesOf({}))->state().cleanupPriorityEnabled);
}

// The store edition drops the system-tier action at construction and keeps the item with its user
// action, so 2 actions become 1. The direct edition keeps both.
TEST_F(CleanupStoreTest, StoreEditionFiltersTheRulesForItsChannel)
{
    home.writeFile(QStringLiteral("present/file"));
    const RulePath present = homePath(QStringLiteral("~/present"));
    const RuleItem mixed =
        item("mixed", {action("mixed.user", {present}), action("mixed.sys", {present}, true, PermissionTier::system)});
    auto direct = makeStore(rulesOf({category("c", 0, {mixed})}));
    EXPECT_EQ(direct->state().rules.categories[0].items[0].actions.size(), 2);
    auto store = makeStore(rulesOf({category("c", 0, {mixed})}), {}, DistributionChannel::macAppStore);
    ASSERT_EQ(store->state().rules.categories.size(), 1);
    EXPECT_EQ(store->state().rules.categories[0].items[0].actions.size(), 1);
}

TEST_F(CleanupStoreTest, SettingsAndReloadGuards)
{
    auto store = makeStore(rulesOf({}));
    QSignalSpy published(store.get(), &CleanupStore::stateChanged);
    store->setCleanupPriorityEnabled(true);  // unchanged: nothing written, nothing published
    EXPECT_FALSE(defaults.contains(CleanupStore::cleanupPriorityKey));
    EXPECT_EQ(published.count(), 0);
    store->setCleanupPriorityEnabled(false);
    EXPECT_EQ(defaults.object(CleanupStore::cleanupPriorityKey), QVariant(false));
    EXPECT_EQ(published.count(), 1);
    EXPECT_FALSE(store->state().cleanupPriorityEnabled);
    defaults.remove(CleanupStore::cleanupPriorityKey);
    // The value is compared with the state, not with the defaults: the state is already false, so
    // the removed key is not written back.
    store->setCleanupPriorityEnabled(false);
    EXPECT_FALSE(defaults.contains(CleanupStore::cleanupPriorityKey));

    // A reload during a clean, or while a single clean is pending, changes nothing.
    int loads = 0;
    CleanupRuleSet next = rulesOf({category("new", 0, {})});
    CleanupStore::Dependencies d = dependencies({});
    // The first load, at construction, gives no categories and later ones give one, so a reload
    // that went through shows in the state as well as in the count. The loader refers to locals,
    // which are declared before the store and therefore outlive it.
    d.rulesLoader = [&] { return ++loads == 1 ? rulesOf({}) : next; };
    d.fdaGranted = true;
    d.helperReady = true;
    auto built = build(std::move(d));
    CleanupStore& counted = *built;
    edit(counted, [](CleanupState& s) {
        s.phase = CleanupStore::Phase::cleaning;
        s.checked = {"kept"};
    });
    // Created after the edit, so that the edit's own notification is not counted.
    QSignalSpy reloaded(&counted, &CleanupStore::stateChanged);
    counted.reloadRules();
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(reloaded.count(), 0);
    EXPECT_EQ(counted.state().phase, CleanupStore::Phase::cleaning);
    EXPECT_EQ(counted.state().checked.ids(), QSet<QString>{"kept"});

    // Leaves the cleaning phase but names a pending single clean, so this second guard is tested
    // on its own.
    edit(counted, [](CleanupState& s) {
        s.phase = CleanupStore::Phase::results;
        s.singleCleaningActionID = QStringLiteral("one");
    });
    counted.reloadRules();
    EXPECT_EQ(loads, 1);

    // With both guards lifted the reload goes through, also from the results phase: it returns to
    // home, clears the checks and raises the scan generation by one.
    edit(counted, [](CleanupState& s) { s.singleCleaningActionID.reset(); });
    const quint64 generation = counted.scanGeneration();
    counted.reloadRules();
    EXPECT_EQ(loads, 2);
    EXPECT_EQ(counted.state().rules.categories.size(), 1);
    EXPECT_EQ(counted.state().phase, CleanupStore::Phase::home);
    EXPECT_TRUE(counted.state().checked.isEmpty());
    EXPECT_EQ(counted.scanGeneration(), generation + 1);
}

TEST_F(CleanupStoreTest, EveryChangePublishesAndResetKeepsWhatItShould)
{
    auto store = makeStore(rulesOf({}), {}, DistributionChannel::direct, true, true);
    QSignalSpy published(store.get(), &CleanupStore::stateChanged);
    edit(*store, [](CleanupState& s) { s.phase = CleanupStore::Phase::home; });  // the same value still notifies
    EXPECT_EQ(published.count(), 1);

    // Sets fields a reset must clear next to fields it must keep, each to a value other than its
    // default, so a wrong choice either way shows.
    edit(*store, [](CleanupState& s) {
        s.scanTotalCount = 9;
        s.scanSkippedTitles = {"t"};
        s.singleCleanNotice = QStringLiteral("notice");
        s.totalCleanedBytes = 77;
        s.emptyingTrash = true;
        s.checked = {"a"};
        s.lastClean.trashedBytes = 5;
        s.freeBytesAfterClean = 1;
        s.lastClean.inTrash = {{1, 2, 5}};
        s.lastClean.cleanCancelled = true;
    });
    const auto flag = store->cleanCancellation();
    // The store was built with both permissions overridden to true. The reset must read the probe
    // again all the same, so the override holds for construction only.
    fdaProbe = false;
    helper->current = HelperServiceStatus::notFound;

    store->reset();
    // One for each of the two edits and one for the whole reset. No events have run since, so the
    // helper's later answer is not in the count.
    EXPECT_EQ(published.count(), 3);
    const CleanupState& state = store->state();
    EXPECT_EQ(state.phase, CleanupStore::Phase::home);
    EXPECT_TRUE(state.checked.isEmpty());
    EXPECT_EQ(state.lastClean.trashedBytes, 0);
    EXPECT_FALSE(state.freeBytesAfterClean);
    EXPECT_EQ(state.lastClean.bytesInTrash(), 0);
    EXPECT_FALSE(state.lastClean.cleanCancelled);
    EXPECT_FALSE(state.fdaGranted);  // permissions are probed again
    EXPECT_TRUE(state.helperReady) << "the helper's answer comes later";
    // Untouched by a reset.
    EXPECT_EQ(state.scanTotalCount, 9);
    EXPECT_EQ(state.scanSkippedTitles, QStringList{"t"});
    EXPECT_EQ(state.singleCleanNotice, QStringLiteral("notice"));
    EXPECT_EQ(state.totalCleanedBytes, 77);
    EXPECT_TRUE(state.emptyingTrash);
    EXPECT_EQ(store->cleanCancellation(), flag);

    store->refreshPermissions();  // published on every call, also when nothing changed
    EXPECT_EQ(published.count(), 4);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !store->state().helperReady; }, 5000));
}

TEST_F(CleanupStoreTest, PermissionRefreshesWithASlowServiceManagerNeverFreezeTheWindow)
{
    test::SlowHelperService slow;
    slow.setEnabled(true);
    CleanupStore::Dependencies d = dependencies(rulesOf({}));
    // Replaces the fixture's helper before the store is built, so the store's first status read
    // already goes to the slow one.
    d.services.helperService = slow.manager;
    auto store = build(std::move(d));
    EXPECT_TRUE(QTest::qWaitFor([&] { return store->state().helperReady; }, 20000));
    // Both ways of reading again: a refresh, and the reset that leaves the done screen.
    const std::function<void()> reads[] = {[&] { store->refreshPermissions(); }, [&] { store->reset(); }};
    for (const auto& read : reads) {
        // False comes first because the store is ready at this point. The inner loop ends on true,
        // which gives the second way of reading the same starting point.
        for (const bool enabled : {false, true}) {
            slow.setEnabled(enabled);
            read();
            // Checked before any event is pumped: the opposite of the new value is the status from
            // the previous round, so a read that waited for the helper would fail here.
            EXPECT_EQ(store->state().helperReady, !enabled) << "the last status stands until the answer";
            EXPECT_TRUE(QTest::qWaitFor([&] { return store->state().helperReady == enabled; }, 20000));
        }
    }
    EXPECT_TRUE(slow.everyRunWasReleasedByTheWindow());
}

// One matching path among several is enough, and both the path's type and its kind must fit:
// another special kind does not count, nor does the right kind on an absolute path. The fixture's
// homeOnlyScanHandler relies on this check to keep mounted volumes out of its scans.
TEST_F(CleanupStoreTest, MountedVolumeTrashActions)
{
    RuleAction trash = action("vol");
    RulePath special;
    special.type = PathKind::special;
    special.specialKind = QStringLiteral("MountedVolumeTrash");
    trash.paths = {homePath("~/x"), special};
    EXPECT_TRUE(CleanupRules::isMountedVolumeTrashAction(trash));
    special.specialKind = QStringLiteral("SystemTempDir");
    trash.paths = {special};
    EXPECT_FALSE(CleanupRules::isMountedVolumeTrashAction(trash));
    special.type = PathKind::abs;
    special.specialKind = QStringLiteral("MountedVolumeTrash");
    trash.paths = {special};
    EXPECT_FALSE(CleanupRules::isMountedVolumeTrashAction(trash));
}
