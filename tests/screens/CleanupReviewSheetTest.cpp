/*
 * Checks what the review sheet shows before a clean and what its keys and confirm button do. Tests
 * build rule items and scan results, load them with storeOver and open the sheet over that store,
 * either directly through openSheet or from the results screen. Widgets are then looked up by
 * object name and their texts compared. Changes to the store reach an open sheet only after
 * settle, so it stands between an edit and the checks that depend on it. With openSheet the
 * confirm callback only raises a counter, while the last test lets the real clean run.
 */
#include "ResultsFixture.h"

#include "screens/CleanupReviewSheet.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Adds to the shared results fixture the ways to open the sheet and to read its cards. The sheet
// gets a reference to the store and a callback that captures the fixture, so it must not outlive
// either.
class CleanupReviewSheetTest : public ResultsFixture {
public:
    // Number of times the confirm callback ran. It grows over a whole test, so a test that opens
    // several sheets sets it back to 0 before each.
    int confirmed = 0;

    std::unique_ptr<CleanupReviewSheet> openSheet()
    {
        auto sheet = std::make_unique<CleanupReviewSheet>(
            *store, [this] { ++confirmed; }, ui.get());
        sheet->show();
        settle();
        return sheet;
    }
    static QStringList cards(const QWidget& sheet)
    {
        QStringList ids;
        // Only direct children are taken, so a widget inside a card is not mistaken for a card.
        // The ID is what follows the 12 characters of "review.card.": "review.card.two" gives
        // "two".
        for (QWidget* w : sheet.findChild<QWidget*>("review.cards")->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (w->objectName().startsWith("review.card."))
                ids.append(w->objectName().mid(12));
        return ids;
    }
    // Reads one named part of one card. A missing card gives "<no card>", so a comparison with ""
    // fails for it, while a missing part gives a null string, which Qt compares as equal to "". A
    // label without text therefore reads the same as no label.
    static QString part(const QWidget& sheet, const QString& itemID, const QString& name)
    {
        QWidget* card = sheet.findChild<QWidget*>("review.card." + itemID);
        if (!card)
            return "<no card>";
        QWidget* w = card->findChild<QWidget*>(name);
        if (!w)
            return {};
        auto* label = qobject_cast<QLabel*>(w);
        // A part that is not a label itself, such as a badge with a symbol, must hold a label
        // named "text", because the result of that lookup is used without a check.
        return label ? label->text() : w->findChild<QLabel*>("text")->text();
    }
    // A path of the special kind instead of a file pattern. It lets an action stand for the Trash
    // of mounted volumes although its item is not "system.trash".
    static RulePath volumeTrash()
    {
        RulePath path;
        path.type = PathKind::special;
        path.specialKind = QStringLiteral("MountedVolumeTrash");
        return path;
    }
};

}  // namespace

// What the cards, the note and the confirm button say for each kind of selection.
TEST_F(CleanupReviewSheetTest, CardsBadgesNotesAndTheConfirmButton)
{
    RuleItem trash = applicable(item("system.trash", {action("trash.a")}));
    RuleItem two = applicable(item("two", {action("two.a"), action("two.b"), action("two.c")}));
    RuleItem halfRecommended = applicable(item("half", {action("half.a", {}, false)}));
    RuleItem system = applicable(item("sys", {action("sys.a")}, true, PermissionTier::system));
    RuleItem fda = applicable(item("fda", {action("fda.a")}, true, PermissionTier::fda));
    RuleItem running_ = applicable(item("run", {action("run.a")}), QStringLiteral("com.example.run"));
    RuleItem volume = applicable(item("vol", {action("vol.a", {volumeTrash()})}));
    // Only the six checked actions count: 200 + 50 + 10 + 20 + 30 + 40 = 350 B. Items are matches,
    // not cards: two.a has two and the other five have one each, which makes 7 on five cards.
    // trash.a and vol.a have results but are unchecked, so neither their cards nor their 1000 B
    // and 50 B appear.
    storeOver({category("c", 0, {trash, two, halfRecommended, system, fda, running_, volume})},
              {{"two.title", "Two"},
               {"two.tips", "Two"},
               {"two.a.title", "A"},
               {"two.b.title", "B"},
               {"half.title", "Half"},
               {"half.tips", "Some guidance"},
               {"system.trash.tips", ""}},
              {resultOf("trash.a", "system.trash", {1000}), resultOf("two.a", "two", {100, 100}),
               resultOf("two.b", "two", {50}), resultOf("half.a", "half", {10}), resultOf("sys.a", "sys", {20}),
               resultOf("fda.a", "fda", {30}), resultOf("run.a", "run", {40}), resultOf("vol.a", "vol", {50})},
              {"two.a", "two.b", "half.a", "sys.a", "fda.a", "run.a"}, false, true);
    runningApp("com.example.run");
    auto sheet = openSheet();
    EXPECT_EQ(sheet->size(), QSize(640, 560));
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(cards(*sheet), (QStringList{"two", "half", "sys", "fda", "run"}));
    EXPECT_EQ(textOf(*sheet, "review.subtitle"), "350 B in 7 items will be cleaned.");

    // The actions line appears for "two", where two actions are checked, and joins their titles;
    // two.c is unchecked and left out. Items with a single action show no such line. "sys", "fda"
    // and "run" were given no tips text, so the key itself is what their guidance shows.
    const struct {
        QString id;
        QString actions, guidance;  // empty: no line
        QStringList badges;
        bool fda, running;
    } expected[] = {
        {"two", "A · B", {}, {"badge.recommended"}, false, false},      // the tips equal the title
        {"half", {}, "Some guidance", {"badge.manual"}, false, false},  // one checked action, not recommended
        {"sys", {}, "sys.tips", {"badge.recommended", "badge.authorization"}, false, false},  // helper ready
        {"fda", {}, "fda.tips", {"badge.recommended"}, true, false},
        {"run", {}, "run.tips", {"badge.recommended"}, false, true},
    };
    for (const auto& e : expected) {
        const std::string id = e.id.toStdString();
        EXPECT_EQ(part(*sheet, e.id, "actions"), e.actions) << id;
        EXPECT_EQ(part(*sheet, e.id, "guidance"), e.guidance) << id;
        // All four badges are tested on each card, so a badge that should not be there fails as
        // well as one that is missing.
        for (const char* badge : {"badge.recommended", "badge.manual", "badge.permanent", "badge.authorization"})
            EXPECT_EQ(!part(*sheet, e.id, badge).isEmpty(), e.badges.contains(badge)) << id << " " << badge;
        EXPECT_EQ(part(*sheet, e.id, "fda"), e.fda ? "Needs access to your home folder" : "") << id;
        EXPECT_EQ(!part(*sheet, e.id, "running").isEmpty(), e.running) << id;
    }
    EXPECT_EQ(part(*sheet, "run", "running"), ui->bundle().text("item.running.priority"));
    // The sheet is already open here, so this also checks that the running line follows the
    // setting without the sheet being made again.
    store->setCleanupPriorityEnabled(false);
    settle();
    EXPECT_EQ(part(*sheet, "run", "running"), ui->bundle().text("item.running"));
    EXPECT_EQ(sheet->findChild<QWidget*>("review.note")->property("symbol").toString(), "lock.fill");
    EXPECT_EQ(find<QAbstractButton>(*sheet, "review.confirm")->text(), ui->bundle().text("results.confirmClean"));
    EXPECT_TRUE(sheet->returnConfirms());

    // The user's Trash: permanent badge, the red note, the destructive button without Return.
    edit(*store, [&](CleanupState& next) { next.checked = {"trash.a"}; });
    // The same sheet stays open while the selection is replaced. Its cards, note and button must
    // all be worked out again from the new state.
    settle();
    EXPECT_EQ(cards(*sheet), QStringList{"system.trash"});
    EXPECT_FALSE(part(*sheet, "system.trash", "badge.permanent").isEmpty());
    EXPECT_EQ(textOf(*sheet->findChild<QWidget*>("review.note"), "text"), ui->bundle().text("results.permanentNote"));
    EXPECT_EQ(find<QAbstractButton>(*sheet, "review.confirm")->text(), "Delete for Good");
    EXPECT_TRUE(find(*sheet, "review.confirm")->property("destructive").toBool());
    EXPECT_FALSE(sheet->returnConfirms());

    // A volume Trash action alone: the same note and button, but no card says permanent.
    edit(*store, [&](CleanupState& next) { next.checked = {"vol.a"}; });
    settle();
    EXPECT_EQ(cards(*sheet), QStringList{"vol"});
    // Comparing with "" also proves that the card exists, since a missing one would give "<no
    // card>".
    EXPECT_EQ(part(*sheet, "vol", "badge.permanent"), "");
    EXPECT_EQ(sheet->findChild<QWidget*>("review.note")->property("symbol").toString(),
              "exclamationmark.triangle.fill");
    EXPECT_FALSE(sheet->returnConfirms());
}

// The subtitle counts what is selected as items: a matched folder with a thousand files in it is one item, never
// "one file"; one item is said as one, in each language's own form.
TEST_F(CleanupReviewSheetTest, TheSubtitleCountsItemsInEachLanguagesPluralForm)
{
    RuleItem logs = applicable(item("logs", {action("logs.a")}));
    // Sizes are decimal: 120000000 + 52300000 bytes read as 172.3 MB, and the first match alone as
    // 120.0 MB.
    ScanEngine::ActionResult folders = resultOf("logs.a", "logs", {120000000, 52300000});
    for (ScanEngine::MatchedFile& folder : folders.matches)
        folder.isDirectory = true;
    const struct {
        const char* language;
        QList<ScanEngine::MatchedFile> matches;
        QString subtitle;
    } cases[] = {
        {"en", folders.matches, "172.3 MB in 2 items will be cleaned."},
        {"en", {folders.matches.first()}, "120.0 MB in 1 item will be cleaned."},
        {"zh-Hans", folders.matches, "将清理 2 个项目，共 172.3 MB。"},
        {"zh-Hans", {folders.matches.first()}, "将清理 1 个项目，共 120.0 MB。"},
    };
    for (const auto& c : cases) {
        ScanEngine::ActionResult result = folders;
        result.matches = c.matches;
        // The store is set up anew in each pass. The sheet of the pass before has already gone
        // with its scope, so no sheet spans two calls of storeOver.
        storeOver({category("c", 0, {logs})}, {}, {result}, {"logs.a"});
        ui->setSelectedLanguage(QString::fromLatin1(c.language));
        auto sheet = openSheet();
        EXPECT_EQ(textOf(*sheet, "review.subtitle"), c.subtitle) << c.language;
    }
}

// Data other names keep outside a match is said on its card, in each language, and left out of every figure
// the sheet promises; a card without such data says nothing of it.
TEST_F(CleanupReviewSheetTest, DataOtherNamesKeepIsSaidAndNotPromised)
{
    RuleItem pip = applicable(item("pip", {action("pip.a")}));
    RuleItem npm = applicable(item("npm", {action("npm.a")}));
    ScanEngine::ActionResult linked = resultOf("pip.a", "pip", {30000000, 4000000});
    // The kept bytes come off the matched size: pip has 34 MB matched and 10 + 4 = 14 MB kept,
    // which leaves 20 MB. With the 5 MB of npm the subtitle promises 25 MB.
    linked.matches[0].keptByOtherNamesBytes = 10000000;
    // This match is kept as a whole and frees nothing, yet it still counts as an item: two from
    // pip and one from npm make 3.
    linked.matches[1].keptByOtherNamesBytes = 4000000;
    const struct {
        const char* language;
        QString subtitle, kept;
    } cases[] = {
        {"en", "25.0 MB in 3 items will be cleaned.",
         "14.0 MB of this will not be freed: these files also have other names (hard links) elsewhere, which keep "
         "their data on the disk."},
        {"zh-Hans", "将清理 3 个项目，共 25.0 MB。",
         "其中 14.0 MB 不会被释放：这些文件在别处还有其他名称（硬链接），数据会继续留在磁盘上。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        storeOver({category("c", 0, {pip, npm})}, {}, {linked, resultOf("npm.a", "npm", {5000000})},
                  {"pip.a", "npm.a"});
        ui->setSelectedLanguage(QString::fromLatin1(c.language));
        auto sheet = openSheet();
        EXPECT_EQ(textOf(*sheet, "review.subtitle"), c.subtitle);
        EXPECT_EQ(part(*sheet, "pip", "size"), "20.0 MB");
        EXPECT_EQ(part(*sheet, "pip", "kept"), c.kept);
        EXPECT_EQ(part(*sheet, "npm", "size"), "5.0 MB");
        EXPECT_EQ(part(*sheet, "npm", "kept"), "");
    }
}

// Return confirms only when nothing is deleted for good; Escape always cancels and keeps the selection.
TEST_F(CleanupReviewSheetTest, ReturnAndEscape)
{
    RuleItem trash = applicable(item("system.trash", {action("trash.a")}));
    storeOver({category("c", 0, {trash, applicable(item("i", {action("a")}))})}, {},
              {resultOf("trash.a", "system.trash", {10}), resultOf("a", "i", {10})}, {"a"});
    for (const bool permanent : {false, true}) {
        // The first pass selects only "a", so Return may confirm. The second adds the Trash action
        // to it, and that one permanent action is enough to take Return away.
        edit(*store, [&](CleanupState& next) {
            next.checked = permanent ? QSet<QString>{"a", "trash.a"} : QSet<QString>{"a"};
        });
        confirmed = 0;
        auto sheet = openSheet();
        sheet->activateWindow();
        // Key handling can depend on which window is active, so the keys are sent only once the
        // sheet has become active.
        ASSERT_TRUE(QTest::qWaitForWindowActive(sheet.get()));
        QTest::keyClick(sheet.get(), Qt::Key_Return);
        settle();
        EXPECT_EQ(confirmed, permanent ? 0 : 1) << permanent;
        EXPECT_TRUE(sheet->isVisible());  // confirming leaves closing to the screen
        QTest::keyClick(sheet.get(), Qt::Key_Escape);
        settle();
        EXPECT_FALSE(sheet->isVisible()) << permanent;
        EXPECT_EQ(sheet->result(), QDialog::Rejected);
        // Cancelling leaves the store's selection as the edit above set it: one action in the
        // first pass, two in the second.
        EXPECT_EQ(store->state().checked.size(), permanent ? 2 : 1);
    }
}

// Through the results screen: confirming closes the sheet and starts the clean with the confirmation the
// sheet showed; a refused clean leaves the screen as it was with the sheet closed.
TEST_F(CleanupReviewSheetTest, ConfirmStartsTheCleanOrLeavesTheScreen)
{
    // The match is pointed at a real file in the fixture's home, so the clean that runs at the end
    // has something on disk to work on.
    const QString file = home.writeFile("cache/a.bin", "data");
    ScanEngine::ActionResult found = resultOf("trash.a", "system.trash", {4096});
    found.matches[0].path = file;
    storeOver({category("c", 0, {applicable(item("system.trash", {action("trash.a")}))})}, {}, {found}, {"trash.a"});
    {
        edit(*store, [&](CleanupState& next) { next.singleCleaningActionID = QStringLiteral("busy"); });
        // the store refuses now
        auto view = makeView();
        QTest::mouseClick(find<QAbstractButton>(*view, "results.cleanNow"), Qt::LeftButton);
        ASSERT_NE(view->reviewSheet(), nullptr);
        QTest::mouseClick(find<QAbstractButton>(*view->reviewSheet(), "review.confirm"), Qt::LeftButton);
        settle();
        // The sheet closes even though no clean began, and the phase stays at results, so the
        // button that opens the sheet is there to be used again.
        EXPECT_EQ(view->reviewSheet(), nullptr);
        EXPECT_FALSE(view->state().showConfirm);
        EXPECT_EQ(store->state().phase, CleanupStore::Phase::results);
        EXPECT_TRUE(find(*view, "results.cleanNow")->isVisible());
    }
    // Clears the mark that made the store refuse, so that the same clicks now lead to a clean. The
    // first view is gone by now with its block.
    edit(*store, [&](CleanupState& next) { next.singleCleaningActionID = std::nullopt; });
    auto view = makeView();
    QTest::mouseClick(find<QAbstractButton>(*view, "results.cleanNow"), Qt::LeftButton);
    QPointer<CleanupReviewSheet> sheet = view->reviewSheet();
    ASSERT_FALSE(sheet.isNull());
    QList<CleanupStore::Phase> phases;
    // Connected before the click because the phase can change within it. Repeats are dropped, as
    // stateChanged may come several times in one phase.
    QObject::connect(store.get(), &CleanupStore::stateChanged, [&] {
        if (phases.isEmpty() || phases.last() != store->state().phase)
            phases.append(store->state().phase);
    });
    QTest::mouseClick(find<QAbstractButton>(*sheet, "review.confirm"), Qt::LeftButton);
    // Confirmed although it deletes for good; the clean may already have ended.
    ASSERT_FALSE(phases.isEmpty());
    // The first recorded phase is checked, not the current one, which may already be a later one.
    EXPECT_EQ(phases.first(), CleanupStore::Phase::cleaning);
    // The view gives up its sheet at once, but the object itself is only expected to be gone after
    // settle has run.
    EXPECT_EQ(view->reviewSheet(), nullptr);
    settle();
    EXPECT_TRUE(sheet.isNull());
    // Waiting for the end keeps the clean from still running when the test's objects are taken
    // down.
    ASSERT_TRUE(waitFor([&] { return store->state().phase == CleanupStore::Phase::done; }));
}
