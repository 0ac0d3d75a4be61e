/*
 * Checks what the store does once a clean is over: how it rates the outcome, narrows the results
 * to the failures, finds the rule for the Trash and empties it, and how it shortens paths for
 * display. The tests write a state straight into the store with edit, call one method and read the
 * state back. Emptying the Trash works on real files in a temporary home and finishes
 * asynchronously, so that test waits for emptyingTrash to fall before it looks at anything.
 */
#include "CleanupFixture.h"
#include "history/HistoryStore.h"
#include "scan/ScanPaths.h"
#include "platform/fs/Trash.h"

#include <QFile>

#include <sys/stat.h>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

class CleanOutcomeTest : public CleanupFixture {};

// Sets just the path and the two sizes and leaves the rest at its defaults, so two files built
// from the same values compare equal; the review test relies on that.
ScanEngine::MatchedFile fileAt(const QString& path, qint64 size, qint64 reclaimable)
{
    ScanEngine::MatchedFile file;
    file.path = path;
    file.sizeBytes = size;
    file.reclaimableBytes = reclaimable;
    return file;
}

// The wanted action sits behind two decoys with the same item id: the category listed first holds
// "late", and the first item of "sys" has no actions. A lookup that took the first item listed, or
// stopped at the first one in "sys", would miss system.trash.user.
CleanupRuleSet trashRules()
{
    RulePath path;
    path.type = PathKind::abs;
    path.value = QStringLiteral("~/.local/share/Trash/files");
    // Level 1 makes each direct entry of the folder a match of its own, so entries are deleted and
    // can fail one by one.
    path.level = 1;
    RuleAction user = action("system.trash.user", {path}, false, std::nullopt, ActionType::file);
    user.cleanHiddenFile = true;
    CleanupRuleSet rules = CleanupRuleSet::empty();
    rules.categories = {category("other", 5, {item("system.trash", {action("late")})}),
                        category("sys", 1, {item("system.trash", {}), item("system.trash", {user})})};
    return rules;
}

bool exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

}  // namespace

TEST_F(CleanOutcomeTest, outcomeBytesAndReview)
{
    RuleItem a = item("a", {action("a.one"), action("a.two"), action("a.off")});
    a.detect = DetectRule{std::nullopt, std::nullopt, std::nullopt, 0};
    CleanupRuleSet rules = CleanupRuleSet::empty();
    rules.categories = {category("c", 0, {a})};
    struct OutcomeCase {
        int cleaned;
        QHash<QString, QString> failures;
        CleanupStore::CleanOutcome outcome;
    };
    // No failures means done even when nothing was cleaned; with failures, the count decides
    // between failed (0) and partial (1).
    const OutcomeCase outcomes[] = {{0, {}, CleanupStore::CleanOutcome::done},
                                    {0, {{"/x", "no"}}, CleanupStore::CleanOutcome::failed},
                                    {1, {{"/x", "no"}}, CleanupStore::CleanOutcome::partial}};
    for (const OutcomeCase& c : outcomes) {
        CleanRecord record;
        record.cleanedCount = c.cleaned;
        record.cleanFailures = c.failures;
        EXPECT_EQ(record.cleanOutcome(), c.outcome);
    }

    // Three actions with different fates: a.one is checked and has one failed file of two, a.two
    // is checked and had no failure, a.off is unchecked although one of its files is among the
    // failures.
    ScanEngine::ActionResult one;
    one.id = "a.one";
    one.itemId = "a";
    one.matches = {fileAt("/f/1", 8192, 0), fileAt("/f/failed", 100, 100)};
    ScanEngine::ActionResult two;
    two.id = "a.two";
    two.itemId = "a";
    two.matches = {fileAt("/f/2", 10, 10)};
    ScanEngine::ActionResult off;
    off.id = "a.off";
    off.itemId = "a";
    off.matches = {fileAt("/f/off", 1000, 1000), fileAt("/f/failed-off", 7, 7)};
    CleanupState cleaned;
    cleaned.rules = rules;
    cleaned.results = {one, two, off};
    cleaned.checked = {"a.one", "a.two"};
    cleaned.lastClean.cleanFailures = {{"/f/failed", "busy"}, {"/f/failed-off", "busy"}};

    // Outside the done phase nothing changes.
    auto store = makeStore(rules);
    edit(*store, [&](CleanupState& s) {
        s.results = cleaned.results;
        s.checked = cleaned.checked;
        s.lastClean = cleaned.lastClean;
        s.phase = CleanupStore::Phase::results;
    });
    store->reviewFailures();
    EXPECT_EQ(store->state().results.size(), 3);

    edit(*store, [](CleanupState& s) { s.phase = CleanupStore::Phase::done; });
    store->reviewFailures();
    const CleanupState& reviewed = store->state();
    EXPECT_EQ(reviewed.phase, CleanupStore::Phase::results);
    // a.two had nothing left to retry, so it loses both its check and its result.
    EXPECT_EQ(reviewed.checked.ids(), QSet<QString>{"a.one"});
    ASSERT_EQ(reviewed.results.size(), 2);
    EXPECT_EQ(reviewed.results[0].id, "a.one");
    // Of a.one only the failed match remains; /f/1 was cleaned and is gone from the list.
    EXPECT_EQ(reviewed.results[0].matches, QList<ScanEngine::MatchedFile>{fileAt("/f/failed", 100, 100)});
    // An unchecked action keeps all its matches, even though /f/failed-off is listed as a failure.
    EXPECT_EQ(reviewed.results[1], off);
    // Reviewing narrows the results but leaves the failure texts in place.
    EXPECT_EQ(reviewed.lastClean.cleanFailures.size(), 2);

    // Without failures, nothing.
    edit(*store, [](CleanupState& s) {
        s.phase = CleanupStore::Phase::done;
        s.lastClean.cleanFailures.clear();
    });
    store->reviewFailures();
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::done);
}

TEST_F(CleanOutcomeTest, trashRuleLookupAndGuards)
{
    auto store = makeStore(trashRules());
    const auto found = store->queries().trashItemAndAction();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->second.id, "system.trash.user");

    CleanupRuleSet none = CleanupRuleSet::empty();
    // An item with the right id but no action gives the lookup nothing to return, and emptyTrash
    // then does not start even in the done phase.
    none.categories = {category("sys", 1, {item("system.trash", {})})};
    auto bare = makeStore(none);
    EXPECT_FALSE(bare->queries().trashItemAndAction());
    edit(*bare, [](CleanupState& s) { s.phase = CleanupStore::Phase::done; });
    bare->emptyTrash();
    EXPECT_FALSE(bare->state().emptyingTrash);

    // Here the rule exists, so it is the phase alone that holds emptyTrash back. The flag goes up
    // within the call when a run starts, so it can be checked at once.
    edit(*store, [](CleanupState& s) { s.phase = CleanupStore::Phase::results; });
    store->emptyTrash();
    EXPECT_FALSE(store->state().emptyingTrash);
}

// Three entries, one replaced after the rescan: two deleted for good with their records, the third left with
// the changed-file text; log line, figures and the event in the history. Of what the last clean had moved
// there, only what the run found and could not delete still waits in the Trash.
TEST_F(CleanOutcomeTest, emptyTrashDeletesWhatTheRescanFound)
{
    // Declared before the store, which gets a pointer to it, so that it is destroyed after the
    // store.
    HistoryStore history(scratch.filePath("history.json"), [] {
        HistoryStore::Options options;
        options.log = [](const QString&, const QString&) {};
        return options;
    }());
    ASSERT_TRUE(Trash::ensureUserTrash(home.home()));
    const QString files = Trash::userTrashFolder(home.home());
    const QString info = Trash::userTrashInfoFolder(home.home());
    // An entry is a pair: the file itself and a .trashinfo of the same name in the info folder.
    for (const char* name : {"one", "two", "three"}) {
        home.writeFile(QStringLiteral(".local/share/Trash/files/") + name, QByteArray(5000, 'x'));
        home.writeFile(QStringLiteral(".local/share/Trash/info/") + name + ".trashinfo", "[Trash Info]\n");
    }
    // The disk is read between the rescan and the clean: that is when "three" is replaced.
    bool armed = true;
    // The exchange lets the swap happen once, however often the disk is read and from whichever
    // thread.
    std::atomic<bool> replaced = false;
    CleanupStore::Dependencies d = dependencies(trashRules());
    d.fdaGranted = true;
    d.helperReady = false;
    d.history = &history;
    d.services.diskSnapshot = [&](const QString&) {
        if (armed && !replaced.exchange(true)) {
            // The newer file is written while the old "three" still exists, so it cannot have the
            // same inode number; the rename then puts it under the old path with a different
            // identity.
            const QString newer = home.writeFile(QStringLiteral("newer"), "n");
            ::rename(QFile::encodeName(newer).constData(), QFile::encodeName(files + "/three").constData());
        }
        return disk;
    };
    auto built = build(std::move(d));
    CleanupStore& store = *built;
    // Reads the identity from the file as it is now and dereferences it unchecked, so it has to be
    // called while the entry exists.
    const auto moved = [&](const char* name, qint64 bytes) {
        const auto identity = ScanPaths::fileIdentity(files + "/" + name);
        return CleanRecord::InTrash{identity->device, identity->inode, bytes};
    };
    // Taken before the swap, so it holds the inode number the rescan will see, not that of the
    // newer file.
    const CleanRecord::InTrash three = moved("three", 30);
    edit(store, [&](CleanupState& s) {
        s.phase = CleanupStore::Phase::done;
        s.lastClean.cleanedCount = 3;
        // "one" is deleted, "three" stays, the third was taken out of the Trash since.
        s.lastClean.inTrash = {moved("one", 10), three, {three.device, three.inode + 1000000, 50}};
    });
    store.emptyTrash();
    EXPECT_TRUE(store.state().emptyingTrash);
    ASSERT_TRUE(waitFor([&] { return !store.state().emptyingTrash; }));
    EXPECT_TRUE(replaced);
    EXPECT_FALSE(exists(files + "/one"));
    EXPECT_FALSE(exists(info + "/one.trashinfo"));
    EXPECT_FALSE(exists(files + "/two"));
    EXPECT_TRUE(exists(files + "/three"));
    EXPECT_TRUE(exists(info + "/three.trashinfo"));
    // The two deleted now are added to the 3 the last clean had counted.
    EXPECT_EQ(store.state().lastClean.cleanedCount, 5);
    EXPECT_EQ(store.state().lastClean.cleanFailures.keys(), QStringList{files + "/three"});
    EXPECT_EQ(store.state().phase, CleanupStore::Phase::done);
    // The exact figure is not fixed here; the checks below tie the other byte counts to it.
    EXPECT_GT(store.state().trashEmptiedBytes, 0);
    EXPECT_EQ(store.state().lastClean.inTrash, QList<CleanRecord::InTrash>{three});
    EXPECT_EQ(store.state().lastClean.freedBytes(), store.state().trashEmptiedBytes);
    const QStringList lines = logLines(QStringLiteral("clean"));
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("empty.trash count=2 bytes=")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(" failures=1"));
    ASSERT_EQ(history.cleanupEvents().size(), 1);
    const CleanupEvent& event = history.cleanupEvents().first();
    EXPECT_EQ(event.trigger, CleanupTrigger::emptyTrash);
    // The event counts this run alone, 2 deleted and 1 failed, while the record above adds up to
    // 5.
    EXPECT_EQ(event.succeededCount, 2);
    EXPECT_EQ(event.failedCount, 1);
    EXPECT_EQ(event.processedBytes, store.state().trashEmptiedBytes);
    EXPECT_EQ(event.permanentlyDeletedBytes, store.state().trashEmptiedBytes);
    EXPECT_EQ(event.movedToTrashBytes, 0);
    EXPECT_EQ(event.successfulItemIDs, QStringList{"system.trash"});

    // Now only the replaced entry is left; after it goes, an empty Trash logs and records nothing.
    armed = false;
    ::unlink(QFile::encodeName(files + "/three").constData());
    store.emptyTrash();
    ASSERT_TRUE(waitFor([&] { return !store.state().emptyingTrash; }));
    EXPECT_EQ(logLines(QStringLiteral("clean")).size(), 1);
    EXPECT_EQ(history.cleanupEvents().size(), 1);
    // The figure belongs to the latest run and does not accumulate, so a run that finds nothing
    // sets it back to 0.
    EXPECT_EQ(store.state().trashEmptiedBytes, 0);
    // The record of "three" survived the first run because its entry was found then; now nothing
    // is found and it drops out.
    EXPECT_EQ(store.state().lastClean.bytesInTrash(), 0);
}

// The home is shortened only as the path's leading component; the store edition without an authorised home
// shows paths unchanged.
TEST_F(CleanOutcomeTest, displayPathShortensOnlyALeadingHome)
{
    auto store = makeStore(CleanupRuleSet::empty());
    const QString h = home.home();
    // With /home/u as the home, /home/u/x becomes ~/x but /home/ua/x stays; a plain prefix match
    // would turn the latter into ~a/x.
    const struct {
        QString path;
        QString shown;
    } cases[] = {
        {h, "~"},
        {h + "/Library/Caches/x", "~/Library/Caches/x"},
        {h + "a/x", h + "a/x"},                        // a sibling whose name starts like the home
        {"/backup" + h + "/x", "/backup" + h + "/x"},  // the home's text further in
        {"/tmp/x", "/tmp/x"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store->displayPath(c.path), c.shown) << c.path.toStdString();

    auto mas = makeStore(CleanupRuleSet::empty(), {}, DistributionChannel::macAppStore);
    EXPECT_EQ(mas->displayPath(h + "/x"), h + "/x");
}
