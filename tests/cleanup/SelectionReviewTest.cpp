/*
 * Checks which cleanup actions a store recommends, selects, adds up and describes before a clean
 * runs. The tests build a store over small rule sets, put scan results and checked ids into its
 * state with edit(), then read the answers through queries(); the toggles and selectRecommended()
 * change the same checked set that those queries read. Results have to be in place before a
 * toggle, since what can be selected depends on matches and their bytes. The last test scans real
 * hard-linked files instead and compares the promised bytes with SizeAccountant's own reckoning.
 */
#include "CleanupFixture.h"
#include "scan/SizeAccountant.h"

#include <QFileInfo>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

class SelectionReviewTest : public CleanupFixture {
public:
    // Stores get a pointer to this member, so it has to outlive them; the tests keep their stores
    // in local variables, which are destroyed before the fixture.
    FakeRunningApps running;

    // Builds a store whose rules are just the given categories. The flags set what the store is
    // told about Full Disk Access and the helper, so a test can play either case whatever the
    // machine itself allows.
    std::unique_ptr<CleanupStore> storeOver(QList<RuleCategory> categories, bool fda, bool helperReady)
    {
        CleanupRuleSet rules = CleanupRuleSet::empty();
        rules.categories = std::move(categories);
        // Only sys and the action s.a have texts here. The review test relies on the gap: s.b has
        // no entry, so its title comes out as the bare key "s.b.title".
        rules.i18n.insert("en",
                          {{"sys.title", "System logs"}, {"sys.tips", "Needs the helper"}, {"s.a.title", "Old logs"}});
        CleanupStore::Dependencies d = dependencies(rules);
        d.services.runningApps = &running;
        d.fdaGranted = fda;
        d.helperReady = helperReady;
        return build(std::move(d));
    }

    // Appends without clearing, so a test that runs several cases has to empty running.apps
    // between them or an app of an earlier case still counts as running.
    void runningApp(const QString& bundleID)
    {
        RunningApp app;
        app.pid = 4242;
        app.bundleIdentifier = bundleID;
        running.apps.append(app);
    }
};

// Applies everywhere without touching the disk: a minimum size of 0 is always met.
RuleItem applicable(RuleItem made, std::optional<qint64> minBytes = 0, std::optional<QString> bundleID = {})
{
    // Replaces the item's whole detect rule, so any condition set before is lost. The item came in
    // by value, which leaves the caller's copy as it was.
    made.detect = DetectRule{bundleID, std::nullopt, std::nullopt, minBytes};
    return made;
}

}  // namespace

TEST_F(SelectionReviewTest, WhatIsRecommendedAndWhatAnItemSelects)
{
    // Filled by position: the three flags stand side by side as access, helper, priority, and a
    // swapped pair would still compile. recommended and selectable are kept apart because an item
    // can offer a selection without being recommended.
    struct Case {
        const char* name;
        RuleItem item;
        QList<ScanEngine::ActionResult> results;
        bool fda = true;
        bool helperReady = true;
        bool priority = true;
        QString runningBundle;
        QStringList recommended;
        QStringList selectable;
    };
    // Neither the item nor its actions are recommended, and only nr.a gets a result. Nothing is
    // recommended, yet the item's box still selects nr.a; nr.b has no matches to select.
    const RuleItem notRecommended =
        applicable(item("nr", {action("nr.a", {}, false), action("nr.b", {}, false)}, false));
    // Both actions get matches in the second case, but the box takes two.r alone: where a
    // recommended action can be selected, the optional two.o is left to the user.
    const RuleItem twoWithMatches = applicable(item("two", {action("two.r"), action("two.o", {}, false)}));
    const RuleItem fdaOnly = applicable(item("fda", {action("fda.a", {}, true, PermissionTier::fda)}));
    // The minimum is compared with the sum of an item's matches: 500000000 is less than
    // 1073741824, so big offers nothing, while small reaches its 1000 with 600 + 400 and fails
    // with 999.
    const RuleItem big = applicable(item("big", {action("big.a")}), 1073741824);
    const RuleItem small = applicable(item("small", {action("small.a")}), 1000);
    // Docker and player differ in id and bundle only, to show that the priority setting does not
    // treat all running apps alike: with it on, a running player stays selectable and a running
    // Docker does not.
    const RuleItem docker =
        applicable(item("dev.docker", {action("docker.a")}), 0, QStringLiteral("com.docker.docker"));
    const RuleItem player = applicable(item("player", {action("player.a")}), 0, QStringLiteral("com.example.player"));
    // The helper not being ready does not take a system action out of the selection; the case
    // below expects s.a both recommended and selectable.
    const RuleItem sys = applicable(item("sys", {action("s.a", {}, true, PermissionTier::system)}));
    const Case cases[] = {
        {"not recommended, one action with matches",
         notRecommended,
         {resultOf("nr.a", "nr", {5})},
         true,
         true,
         true,
         {},
         {},
         {"nr.a"}},
        {"two with matches, one recommended",
         twoWithMatches,
         {resultOf("two.r", "two", {5}), resultOf("two.o", "two", {6})},
         true,
         true,
         true,
         {},
         {"two.r"},
         {"two.r"}},
        {"one action needing missing Full Disk Access",
         fdaOnly,
         {resultOf("fda.a", "fda", {5})},
         false,
         true,
         true,
         {},
         {},
         {}},
        {"the same with access", fdaOnly, {resultOf("fda.a", "fda", {5})}, true, true, true, {}, {"fda.a"}, {"fda.a"}},
        {"500 MB below a 1 GiB minimum", big, {resultOf("big.a", "big", {500000000})}, true, true, true, {}, {}, {}},
        {"999 bytes below 1000", small, {resultOf("small.a", "small", {999})}, true, true, true, {}, {}, {}},
        {"1000 bytes meet 1000",
         small,
         {resultOf("small.a", "small", {600, 400})},
         true,
         true,
         true,
         {},
         {"small.a"},
         {"small.a"}},
        {"docker running, priority on",
         docker,
         {resultOf("docker.a", "dev.docker", {5})},
         true,
         true,
         true,
         "com.docker.docker",
         {},
         {}},
        {"docker not running",
         docker,
         {resultOf("docker.a", "dev.docker", {5})},
         true,
         true,
         true,
         {},
         {"docker.a"},
         {"docker.a"}},
        {"another app running, priority on",
         player,
         {resultOf("player.a", "player", {5})},
         true,
         true,
         true,
         "com.example.player",
         {"player.a"},
         {"player.a"}},
        {"another app running, priority off",
         player,
         {resultOf("player.a", "player", {5})},
         true,
         true,
         false,
         "com.example.player",
         {},
         {}},
        {"system tier while the helper is not ready",
         sys,
         {resultOf("s.a", "sys", {5})},
         true,
         false,
         true,
         {},
         {"s.a"},
         {"s.a"}},
        {"no matches at all", twoWithMatches, {resultOf("two.r", "two", {})}, true, true, true, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list of apps belongs to the fixture and lives through the whole loop; without this
        // the Docker case would leave Docker running for the case that expects it not to be.
        running.apps.clear();
        if (!c.runningBundle.isEmpty())
            runningApp(c.runningBundle);
        auto s = storeOver({category("c", 0, {c.item})}, c.fda, c.helperReady);
        s->setCleanupPriorityEnabled(c.priority);
        // Queries read the state at the time of the call, so the results go in before the first of
        // them.
        edit(*s, [&](CleanupState& next) { next.results = c.results; });
        EXPECT_EQ(s->queries().recommendedActionIDs(c.item), c.recommended);
        EXPECT_EQ(s->queries().selectableActionIDs(c.item), c.selectable);
        // An id no rule carries is checked first, to show that selectRecommended() replaces the
        // selection and does not add to it: "stale" must be gone even where nothing is
        // recommended.
        edit(*s, [&](CleanupState& next) { next.checked = {"stale"}; });
        s->selectRecommended();
        EXPECT_EQ(s->state().checked.ids(), QSet<QString>(c.recommended.begin(), c.recommended.end()));
        // toggleItem() works both ways, so it has to start from an empty selection; with the
        // recommended ids still checked it would clear them.
        edit(*s, [&](CleanupState& next) { next.checked = {}; });
        s->toggleItem(c.item);
        EXPECT_EQ(s->state().checked.ids(), QSet<QString>(c.selectable.begin(), c.selectable.end()));
        // An item with nothing selectable must not count as fully selected, although the empty set
        // of its selectable ids is trivially all checked.
        EXPECT_EQ(s->queries().isItemFullySelected(c.item), !c.selectable.isEmpty());
    }
}

TEST_F(SelectionReviewTest, CheckBoxStatesAndToggles)
{
    const RuleItem two = applicable(item("two", {action("two.r"), action("two.o", {}, false)}));
    const RuleItem fdaOnly = applicable(item("fda", {action("fda.a", {}, true, PermissionTier::fda)}));
    const RuleItem zero = applicable(item("zero", {action("zero.a")}));
    const RuleCategory main = category("main", 0, {two, fdaOnly});
    const RuleCategory empty = category("empty", 1, {zero});
    // Access is missing here, which makes fda.a unselectable by the boxes for the whole test,
    // though it still has matches and can be checked by hand.
    auto s = storeOver({main, empty}, false, true);
    edit(*s, [&](CleanupState& next) {
        // The sizes 5, 6 and 7 differ so that each sum shows which actions went into it; zero.a
        // has a match but no bytes.
        next.results = {resultOf("two.r", "two", {5}), resultOf("two.o", "two", {6}), resultOf("fda.a", "fda", {7}),
                        resultOf("zero.a", "zero", {0})};
    });

    // The item box selects the recommended action; the other one checked by hand leaves it fully selected.
    s->toggleItem(two);
    EXPECT_EQ(s->state().checked.ids(), QSet<QString>{"two.r"});
    EXPECT_TRUE(s->queries().isItemFullySelected(two));
    EXPECT_FALSE(s->queries().isItemPartiallySelected(two));
    s->toggleAction("two.o");
    EXPECT_TRUE(s->queries().isItemFullySelected(two));
    // Selected are two.r and two.o, 5 + 6 = 11. The category's figure takes in fda.a as well, 5 +
    // 6 + 7 = 18, whether or not it can be selected.
    EXPECT_EQ(s->queries().selectedBytes(main), 11);
    EXPECT_EQ(s->queries().categoryBytes(main), 18);
    s->toggleItem(two);  // unchecking removes both
    EXPECT_TRUE(s->state().checked.isEmpty());
    // With two.o alone the item is partial: full selection is measured by the selectable two.r,
    // which is not checked.
    s->toggleAction("two.o");
    EXPECT_TRUE(s->queries().isItemPartiallySelected(two));
    s->toggleAction("two.o");
    EXPECT_TRUE(s->state().checked.isEmpty());

    // Without access nothing of the fda item is selectable; its box only clears what was checked by hand.
    s->toggleItem(fdaOnly);
    EXPECT_TRUE(s->state().checked.isEmpty());
    s->toggleAction("fda.a");
    // Checking by hand bypasses the access rule, so the item holds a checked action while having
    // none selectable. That makes it partial, not full, and lets the next toggle clear it.
    EXPECT_FALSE(s->queries().isItemFullySelected(fdaOnly));
    EXPECT_TRUE(s->queries().isItemPartiallySelected(fdaOnly));
    s->toggleItem(fdaOnly);
    EXPECT_TRUE(s->state().checked.isEmpty());

    // Category box: the selectable ids of items holding bytes.
    EXPECT_EQ(s->queries().selectableActionIDs(main), QStringList{"two.r"});
    // State 0 means that none of the selectable ids is checked and 2 that all are; ids outside
    // that list do not change the state, as two.o shows below.
    EXPECT_EQ(s->queries().selectionState(main), 0);
    s->toggleCategory(main);
    EXPECT_EQ(s->queries().selectionState(main), 2);
    s->toggleAction("two.o");
    EXPECT_EQ(s->queries().selectionState(main), 2);
    // Unlike the item's box, the category's box removes just the selectable ids when it unchecks:
    // two.r goes, the hand-checked two.o stays, and the state is 0 again although something is
    // still checked.
    s->toggleCategory(main);
    EXPECT_EQ(s->state().checked.ids(), QSet<QString>{"two.o"});
    EXPECT_EQ(s->queries().selectionState(main), 0);

    // A category whose items hold 0 bytes: nothing selectable, state 0, toggling does nothing.
    EXPECT_TRUE(s->queries().selectableActionIDs(empty).isEmpty());
    EXPECT_EQ(s->queries().selectionState(empty), 0);
    s->toggleCategory(empty);
    // The id left over from the main category must survive a toggle of the other one.
    EXPECT_EQ(s->state().checked.ids(), QSet<QString>{"two.o"});
}

TEST_F(SelectionReviewTest, ReviewRowsAndWhatTheCleanMustConfirm)
{
    // The item's id plays no part in what makes this a volume Trash: the action carries a special
    // path of kind MountedVolumeTrash, while the home Trash below is told by the id system.trash.
    RuleAction volumes = action("vol.a");
    RulePath special;
    special.type = PathKind::special;
    special.specialKind = QStringLiteral("MountedVolumeTrash");
    volumes.paths = {special};
    const RuleItem trash = applicable(item("system.trash", {action("trash.a")}));
    const RuleItem volumeTrash = applicable(item("volume.trash", {volumes}));
    const RuleItem sys = applicable(item(
        "sys", {action("s.a", {}, true, PermissionTier::system), action("s.b", {}, false, PermissionTier::system)}));
    const RuleItem fdaItem = applicable(item("fda", {action("fda.a", {}, true, PermissionTier::fda)}), 0,
                                        QStringLiteral("com.example.mail"));
    runningApp("com.example.mail");
    // "sys" sits in two categories: one row, at its first place.
    auto s = storeOver({category("b", 1, {sys, trash, volumeTrash}), category("a", 0, {fdaItem, sys})}, false, false);
    edit(*s, [&](CleanupState& next) {
        next.results = {resultOf("s.a", "sys", {100, 1}), resultOf("trash.a", "system.trash", {2}),
                        resultOf("vol.a", "volume.trash", {3}), resultOf("fda.a", "fda", {4})};
    });

    EXPECT_TRUE(s->queries().selectionReview().isEmpty());
    EXPECT_FALSE(s->queries().selectionIncludesSystemItems());
    EXPECT_FALSE(s->queries().needsCleanConfirmation());

    // s.b has no result, yet it is checked and so appears among the titles; the bytes come from
    // s.a alone, 100 + 1 = 101. System items by themselves ask for no confirmation.
    edit(*s, [&](CleanupState& next) { next.checked = {"s.a", "s.b"}; });
    EXPECT_TRUE(s->queries().selectionIncludesSystemItems());
    EXPECT_FALSE(s->queries().needsCleanConfirmation());
    QList<CleanupSelectionReview> rows = s->queries().selectionReview();
    ASSERT_EQ(rows.size(), 1);
    const CleanupSelectionReview expectedSys{
        "sys", "System logs", "Needs the helper", {"Old logs", "s.b.title"}, 101, false, false, true, true,
        false, false};
    EXPECT_EQ(rows[0], expectedSys);

    edit(*s, [&](CleanupState& next) { next.checked = {"vol.a"}; });
    // A volume Trash needs the confirmation although its row is not marked permanent, so the one
    // cannot be derived from the other.
    EXPECT_TRUE(s->queries().needsCleanConfirmation());
    EXPECT_FALSE(s->queries().selectionReview()[0].isPermanent);
    edit(*s, [&](CleanupState& next) { next.checked = {"trash.a", "fda.a", "s.a"}; });
    EXPECT_TRUE(s->queries().needsCleanConfirmation());
    rows = s->queries().selectionReview();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].itemID, "fda");
    // The row is reported in full though the item could not be selected by its box: the ids were
    // put into the state directly, without access and with its app running.
    EXPECT_TRUE(rows[0].needsFullDiskAccess);
    EXPECT_TRUE(rows[0].isRunning);
    EXPECT_TRUE(rows[0].isRecommended);
    EXPECT_FALSE(rows[0].requiresAuthorization);
    EXPECT_EQ(rows[1].itemID, "sys");
    // This time s.b is not checked, so the same item lists one title: the row describes the
    // checked actions, not all that the item has.
    EXPECT_EQ(rows[1].actionTitles, QStringList{"Old logs"});
    EXPECT_TRUE(rows[1].isRecommended);
    EXPECT_EQ(rows[2].itemID, "system.trash");
    EXPECT_TRUE(rows[2].isPermanent);
    EXPECT_EQ(rows[2].bytes, 2);

    // An id that no planned action carries is in no row.
    edit(*s, [&](CleanupState& next) { next.checked = {"unknown"}; });
    EXPECT_TRUE(s->queries().selectionReview().isEmpty());
    EXPECT_FALSE(s->queries().needsCleanConfirmation());
}

// A real scan of folders whose files have other names: the card keeps apart what another name outside the
// selection keeps, and the figures promise only what cleaning frees. A file whose names all lie in the selection
// frees its data once, on the first card that has it, whether its names are in one match or in two.
TEST_F(SelectionReviewTest, DataAnotherNameKeepsOutsideTheMatchIsNotPromised)
{
    // The expected sizes come from the disk and not from the lengths written, because what is
    // freed is allocated space; st_blocks counts units of 512 bytes whatever the block size of the
    // file system.
    const auto blocksOf = [](const QString& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
        return qint64(st.st_blocks) * 512;
    };
    // Makes a hard link: both names share one inode, so removing one frees nothing while the other
    // is left. The target's folder is created first because link() does not create it.
    const auto link = [&](const QString& from, const QString& to) {
        QDir().mkpath(QFileInfo(home.path(to)).path());
        EXPECT_EQ(::link(QFile::encodeName(home.path(from)).constData(), QFile::encodeName(home.path(to)).constData()),
                  0);
    };
    home.writeFile(QStringLiteral("c/none/a"), QByteArray(64 << 10, 'a'));
    // By content, this folder scans as 32 + 96 = 128 KiB, but big keeps a name in Documents, so
    // cleaning it frees 32 KiB.
    home.writeFile(QStringLiteral("c/out/own"), QByteArray(32 << 10, 'o'));
    home.writeFile(QStringLiteral("c/out/big"), QByteArray(96 << 10, 'b'));
    link("c/out/big", "Documents/keep.bin");
    home.writeFile(QStringLiteral("c/both/x"), QByteArray(80 << 10, 'x'));
    link("c/both/x", "c/both/sub/y");
    home.writeFile(QStringLiteral("f/solo"), QByteArray(48 << 10, 's'));
    link("f/solo", "Documents/solo");
    // One file, a name in each of two matches: both selected, then only the first.
    home.writeFile(QStringLiteral("c/pair1/p"), QByteArray(112 << 10, 'p'));
    // A file of its own in pair2 leaves that card something to promise once p is counted on pair1:
    // 112 + 16 KiB scanned, 16 KiB promised.
    home.writeFile(QStringLiteral("c/pair2/own"), QByteArray(16 << 10, 'q'));
    link("c/pair1/p", "c/pair2/p");
    home.writeFile(QStringLiteral("c/half1/h"), QByteArray(72 << 10, 'h'));
    link("c/half1/h", "c/half2/h");
    const qint64 pair = blocksOf(home.path("c/pair1/p"));

    // For a selected card the promised bytes must equal scanned - kept - onAnotherCard. kept is
    // data that stays on the disk, onAnotherCard is data that does go but is promised by an
    // earlier card.
    struct Case {
        const char* id;
        RulePath path;
        bool selected;
        qint64 kept;
        qint64 onAnotherCard = 0;  // freed, but counted where the file's other name is
    } cases[] = {
        {"none", homePath("~/c/none"), true, 0},
        {"out", homePath("~/c/out"), true, blocksOf(home.path("c/out/big"))},
        {"both", homePath("~/c/both"), true, 0},
        {"solo", homePath("~/f", 1), true, blocksOf(home.path("f/solo"))},
        {"pair1", homePath("~/c/pair1"), true, 0},
        {"pair2", homePath("~/c/pair2"), true, 0, pair},
        {"half1", homePath("~/c/half1"), true, blocksOf(home.path("c/half1/h"))},
        {"half2", homePath("~/c/half2"), false, 0},
    };
    QList<RuleItem> items;
    QSet<QString> actions;
    for (const Case& c : cases) {
        const QString id = QLatin1String(c.id);
        items << applicable(item(id, {action(id + ".a", {c.path})}));
        if (c.selected)
            actions << id + ".a";
    }
    CleanupRuleSet rules = CleanupRuleSet::empty();
    rules.categories = {category("c", 0, items)};
    CleanupStore::Dependencies d = dependencies(rules);
    d.fdaGranted = true;
    d.helperReady = false;
    d.scanHandler = homeOnlyScanHandler();
    auto store = build(std::move(d));
    store->startScan();
    ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupStore::Phase::results; }));
    // What is kept depends on the selection as well as on the scan, so the ids are checked before
    // the review is read.
    edit(*store, [&](CleanupState& next) { next.checked = CleanupSelection(actions); });

    const QList<CleanupSelectionReview> review = store->queries().selectionReview();
    // Each item has one action here, so the rows must be as many as the checked ids.
    ASSERT_EQ(review.size(), actions.size());
    qint64 promised = 0, kept = 0, twice = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto row = std::find_if(review.begin(), review.end(), [&](const auto& r) { return r.itemID == c.id; });
        ASSERT_EQ(row != review.end(), c.selected);
        if (!c.selected)
            continue;
        const qint64 scanned = store->queries().itemBytes(QLatin1String(c.id));
        // With nothing scanned, the equations below could hold as 0 = 0 and prove nothing.
        ASSERT_GT(scanned, 0);
        EXPECT_EQ(row->keptBytes, c.kept);
        EXPECT_EQ(row->bytes, scanned - c.kept - c.onAnotherCard);
        promised += row->bytes;
        kept += row->keptBytes;
        twice += c.onAnotherCard;
    }
    // Both names in one folder: the data counts once, as what cleaning frees.
    EXPECT_EQ(store->queries().itemBytes("both"), SizeAccountant::measure(home.path("c/both")).allocatedBytes);
    EXPECT_EQ(store->queries().selectedReleasableBytes(), promised);
    // The plain selected sum counts every scanned byte: what is promised, what other names keep,
    // and the shared pair data a second time.
    EXPECT_EQ(store->queries().selectedBytes(), promised + kept + twice);

    // The clean reckons what it frees over the selected paths themselves: the review promises the same.
    QStringList paths;
    QList<qint64> scanned;
    for (const auto& result : store->state().results)
        if (actions.contains(result.id))
            for (const auto& match : result.matches) {
                paths << match.path;
                scanned << match.reclaimableBytes;
            }
    // The answer is matched to paths by index, so paths and scanned have to be filled in the same
    // order.
    const QList<qint64> keptByClean = SizeAccountant::keptByOtherNames(paths);
    qint64 freedByClean = 0;
    // Clamping each match at 0 keeps a match whose kept bytes exceed its scanned bytes from
    // lowering what the others free.
    for (qsizetype i = 0; i < paths.size(); ++i)
        freedByClean += std::max<qint64>(0, scanned[i] - keptByClean[i]);
    EXPECT_EQ(freedByClean, promised);
}
