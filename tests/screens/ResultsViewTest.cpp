/*
 * Checks the results screen by building it over a store filled with made-up categories and scan
 * results, acting on it, and then reading either the widget tree or the store. Widgets are reached
 * by object names such as "results.item.b1", so those names are part of what these tests hold the
 * screen to. Actions arrive as clicks, keys, field changes or direct edits of the store's state.
 * The tree catches up with such changes only later, so settle() comes between an action and a look
 * at the redrawn widgets. Rows can be replaced by a redraw and are looked up again after it.
 */
#include "ResultsFixture.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>

#include "core/ui/RoundedPanel.h"
#include "screens/MixedCheckbox.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

class ResultsViewTest : public ResultsFixture {
public:
    // Item ids of the visible rows, section by section, in the order drawn.
    static QStringList rowsShown(const QWidget& view)
    {
        // Only call this on a view that has a "results.sections" widget, since the lookup is used
        // directly. The order of the ids is the order of the object tree, so it stands for the
        // drawn order as long as rows are children in that order.
        QStringList ids;
        for (QWidget* w : view.findChild<QWidget*>("results.sections")->findChildren<QWidget*>()) {
            // The prefix is 13 characters long, so "results.item.app.detected.x" yields
            // "app.detected.x". Its closing dot keeps out parts of a row such as
            // "results.itemCheck.m".
            if (w->objectName().startsWith("results.item."))
                ids.append(w->objectName().mid(13));
        }
        return ids;
    }
    // False both for a widget that does not exist and for one that is hidden. Visibility is judged
    // relative to the root, so the answer does not depend on the window being on screen.
    static bool visible(const QWidget& root, const QString& name)
    {
        QWidget* w = root.findChild<QWidget*>(name);
        return w && w->isVisibleTo(&const_cast<QWidget&>(root));
    }
    // Replaces the whole query in one step; the text of an earlier search does not linger.
    void typeSearch(ResultsView& view, const QString& text)
    {
        find<QLineEdit>(view, "results.search")->setText(text);
        settle();
    }
};

}  // namespace

TEST_F(ResultsViewTest, LayoutBackButtonAndSkippedTitles)
{
    const struct {
        // A single result of 0 bytes gives the same empty layout as no bytes. Skipped titles
        // choose the layout only when nothing was found; next to 5000 bytes they become an extra
        // line on the results layout.
        QList<qint64> bytes;
        QStringList skipped;
        ResultsView::Layout layout;
    } cases[] = {
        {{}, {}, ResultsView::Layout::empty},
        {{0}, {}, ResultsView::Layout::empty},
        {{}, {"Logs", "Logs", "Caches"}, ResultsView::Layout::skipped},
        {{5000}, {"Logs"}, ResultsView::Layout::results},
        {{5000}, {}, ResultsView::Layout::results},
    };
    for (const auto& c : cases) {
        storeOver({category("c", 0, {applicable(item("i", {action("a")}))})}, {}, {resultOf("a", "i", c.bytes)});
        // The titles go into the state before the view is built, so its first layout already has
        // to take them into account.
        edit(*store, [&](CleanupState& next) { next.scanSkippedTitles = c.skipped; });
        auto view = makeView();
        EXPECT_EQ(view->currentLayout(), c.layout);
        EXPECT_EQ(visible(*view, "results.back"), c.layout == ResultsView::Layout::results);
        const QString joined = c.skipped.join(", ");
        if (c.layout == ResultsView::Layout::skipped) {
            // A title that occurs twice is shown twice; the list is joined as it stands, without
            // removing duplicates.
            EXPECT_TRUE(textOf(*view, "results.scanSkipped").contains("Logs, Logs, Caches"));
        }
        EXPECT_EQ(visible(*view, "results.skippedLine"),
                  c.layout == ResultsView::Layout::results && !c.skipped.isEmpty());
    }
}

TEST_F(ResultsViewTest, SearchAndOnlySelectedFilters)
{
    storeOver({category("browser", 0, {applicable(item("b1", {action("ba")})), applicable(item("b2", {action("bb")}))}),
               category("dev", 1, {applicable(item("d1", {action("da")}))})},
              {{"browser", "Web Browsers"},
               {"b1.title", "Firefox Cache"},
               {"b2.title", "Chromium"},
               {"d1.title", "Xcode Derived"}},
              {resultOf("ba", "b1", {300}), resultOf("bb", "b2", {200}), resultOf("da", "d1", {100})});
    auto view = makeView();
    EXPECT_EQ(rowsShown(*view), (QStringList{"b1", "b2", "d1"}));

    // The queries run in turn on one view, so each also shows that the previous filter is gone.
    // The last one leaves "ba" in the field, which the clear button below needs in order to be
    // visible.
    const struct {
        QString query;
        QStringList rows;
    } searches[] = {
        {" \n\t ", {"b1", "b2", "d1"}},  // white space filters nothing
        {"cache", {"b1"}},               // case-folded, anywhere in the title
        {"  XCODE d", {"d1"}},           // trimmed
        {"Browsers", {}},                // a category title only
        {"ba", {}},                      // an action id is not searched
    };
    for (const auto& s : searches) {
        typeSearch(*view, s.query);
        EXPECT_EQ(rowsShown(*view), s.rows) << s.query.toStdString();
        EXPECT_EQ(find(*view, "results.noMatch") != nullptr, s.rows.isEmpty()) << s.query.toStdString();
        // A category without visible items loses its header too.
        EXPECT_EQ(find(*view, "results.category.browser") != nullptr, s.rows.contains("b1") || s.rows.contains("b2"));
    }
    EXPECT_TRUE(visible(*view, "results.searchClear"));
    QTest::mouseClick(find<QToolButton>(*view, "results.searchClear"), Qt::LeftButton);
    settle();
    EXPECT_TRUE(find<QLineEdit>(*view, "results.search")->text().isEmpty());
    EXPECT_FALSE(visible(*view, "results.searchClear"));

    // No action is checked yet, so this filter hides every row. Checking "da" in the store then
    // brings d1 back with the filter untouched: the filter follows the store's selection.
    find<QCheckBox>(*view, "results.onlySelected")->setChecked(true);
    settle();
    EXPECT_TRUE(rowsShown(*view).isEmpty());
    EXPECT_NE(find(*view, "results.noMatch"), nullptr);
    store->toggleAction("da");
    settle();
    EXPECT_EQ(rowsShown(*view), QStringList{"d1"});
}

// Most bytes first, ties in rule-set order; items with no bytes are listed only when scanned complete.
TEST_F(ResultsViewTest, OrderAndWhichEmptyItemsAreListed)
{
    // Scanned without bytes just like "clean", yet expected to stay off the list; the two differ
    // only in their ids.
    RuleItem detected = applicable(item("app.detected.x", {action("xa")}));
    storeOver({category("c", 0,
                        {applicable(item("small", {action("sa")})), applicable(item("tieA", {action("ta")})),
                         applicable(item("big", {action("ga")})), applicable(item("tieB", {action("tb")})),
                         applicable(item("clean", {action("ca")})), applicable(item("partial", {action("pa")})),
                         applicable(item("unscanned", {action("ua")})), detected})},
              {},
              {resultOf("sa", "small", {10}), resultOf("ta", "tieA", {50}), resultOf("ga", "big", {90}),
               resultOf("tb", "tieB", {50}), resultOf("ca", "clean", {}), resultOf("pa", "partial", {}, true),
               resultOf("xa", "app.detected.x", {})});
    auto view = makeView();
    // By bytes this is 90, 50, 50, 10, none. Missing are "partial", whose result carries the
    // incomplete flag, "unscanned", which has no result, and the detected app.
    EXPECT_EQ(rowsShown(*view), (QStringList{"big", "tieA", "tieB", "small", "clean"}));
    EXPECT_EQ(find(*view, "results.item.clean")->property("form").toString(), "cleanAlready");
    EXPECT_NE(find(*find(*view, "results.item.clean"), "results.cleanAlready"), nullptr);
    // With nothing to remove, the row offers no box to tick.
    EXPECT_EQ(find(*find(*view, "results.item.clean"), "results.itemCheck.clean"), nullptr);
}

TEST_F(ResultsViewTest, BottomBarCleanButtonAndSelectRecommended)
{
    // Sizes are shown in decimal megabytes with one digit: 200000000 + 300000 bytes is 200.3 MB.
    // Item m and its action are built with false flags, and selecting the recommended items later
    // leaves them out.
    storeOver(
        {category("c", 0,
                  {applicable(item("r", {action("ra")})), applicable(item("m", {action("ma", {}, false)}, false))})},
        {}, {resultOf("ra", "r", {200000000}), resultOf("ma", "m", {300000})});
    auto view = makeView();
    // This pointer is used again after the selection changes, so the bar must update its button in
    // place; replacing it on a redraw would leave the pointer dangling.
    auto* clean = find<QAbstractButton>(*view, "results.cleanNow");
    EXPECT_FALSE(clean->isEnabled());
    EXPECT_EQ(clean->text(), "Clean 0.0 MB");
    // The size's panel is fully transparent while nothing is selected and gains a fill with the
    // first selection, as the last check shows.
    EXPECT_EQ(find<RoundedPanel>(*view, "results.selectedSize")->fill().alpha(), 0);
    EXPECT_EQ(textOf(*view, "results.selectedSize.text"), "0.0 MB");
    EXPECT_EQ(textOf(*view, "results.summary"), "Found 200.3 MB · 0.0 MB selected in 0 items");
    EXPECT_FALSE(find(*view, "results.summary")->toolTip().isEmpty());
    EXPECT_EQ(textOf(*view, "results.note.text"), ui->bundle().text("results.trustNote"));

    store->toggleAction("ma");
    settle();
    EXPECT_TRUE(clean->isEnabled());
    EXPECT_EQ(clean->text(), "Clean 0.3 MB");
    QTest::mouseClick(find<QAbstractButton>(*view, "results.selectAllRecommended"), Qt::LeftButton);
    settle();
    EXPECT_EQ(store->state().checked.ids(), QSet<QString>{"ra"});  // the manual pick is gone
    EXPECT_EQ(textOf(*view, "results.selectedSize.text"), "200.0 MB");
    EXPECT_GT(find<RoundedPanel>(*view, "results.selectedSize")->fill().alpha(), 0);
}

// A click's store change redraws later, so the clicked box outlives its click; open rows stay open across
// a search that hides them.
TEST_F(ResultsViewTest, ClickedRowsSurviveAndSetsAreNeverPruned)
{
    RuleItem multi = applicable(item("m", {action("m1"), action("m2")}));
    multi.showActions = true;
    storeOver({category("c", 0, {multi, applicable(item("s", {action("s1")}))})},
              {{"m.title", "Multi"}, {"s.title", "Single"}},
              {resultOf("m1", "m", {50}), resultOf("m2", "m", {40}), resultOf("s1", "s", {10})});
    auto view = makeView();
    // QPointer turns null when the box is deleted, which makes a redraw from inside the click
    // visible to the check below. That check has to come before settle(), after which the box may
    // rightly be replaced.
    QPointer<MixedCheckbox> box = find<MixedCheckbox>(*view, "results.itemCheck.m");
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_FALSE(box.isNull());
    EXPECT_EQ(box->checkState(), Qt::Checked);
    settle();
    EXPECT_EQ(store->state().checked.ids(), (QSet<QString>{"m1", "m2"}));
    EXPECT_EQ(find<MixedCheckbox>(*view, "results.itemCheck.m")->checkState(), Qt::Checked);

    click(find(*view, "results.itemChevron.m"));
    click(find(*view, "results.actionChevron.m1"));
    EXPECT_NE(find(*view, "results.files.m1"), nullptr);
    // Unticking one action makes the item's box mixed.
    QTest::mouseClick(find<QCheckBox>(*view, "results.actionCheck.m2"), Qt::LeftButton, {}, QPoint(8, 8));
    settle();
    EXPECT_EQ(find<MixedCheckbox>(*view, "results.itemCheck.m")->checkState(), Qt::PartiallyChecked);

    // The query matches "Single" only, and m's row widget is gone, not just hidden. Its open state
    // must therefore be kept outside the row for the file list to be back once the search is
    // cleared.
    typeSearch(*view, "single");
    EXPECT_EQ(find(*view, "results.item.m"), nullptr);
    typeSearch(*view, "");
    EXPECT_NE(find(*view, "results.files.m1"), nullptr);
    EXPECT_NE(find(*view, "results.action.m2"), nullptr);
}

// Entering the results phase again, or changing the interface language, starts the screen afresh.
TEST_F(ResultsViewTest, StateResetsOnReEntryAndLanguageChange)
{
    storeOver({category("c", 0, {applicable(item("i", {action("a")}))})}, {{"i.title", "Item"}},
              {resultOf("a", "i", {100})});
    auto view = makeView();
    // Moves each piece of view state away from its default, in an order that keeps the row
    // reachable. "it" matches the title "Item", and checking "a" keeps the row under the
    // only-selected filter, so its chevron can be clicked. The category is collapsed last because
    // that hides its rows.
    auto dirty = [&] {
        typeSearch(*view, "it");
        find<QCheckBox>(*view, "results.onlySelected")->setChecked(true);
        edit(*store, [&](CleanupState& next) { next.checked = {"a"}; });
        settle();
        click(find(*view, "results.itemChevron.i"));
        click(find(*view, "results.categoryToggle.c"));
        EXPECT_FALSE(view->state().collapsedCategories.isEmpty());
        EXPECT_FALSE(view->state().expandedDetails.isEmpty());
    };
    // Compares the state and the two input widgets separately, since a reset state could still
    // leave old text or a tick on screen.
    auto expectFresh = [&](const char* when) {
        EXPECT_TRUE(view->state().searchText.isEmpty()) << when;
        EXPECT_FALSE(view->state().showOnlyChecked) << when;
        EXPECT_TRUE(view->state().collapsedCategories.isEmpty()) << when;
        EXPECT_TRUE(view->state().expandedDetails.isEmpty()) << when;
        EXPECT_TRUE(find<QLineEdit>(*view, "results.search")->text().isEmpty()) << when;
        EXPECT_FALSE(find<QCheckBox>(*view, "results.onlySelected")->isChecked()) << when;
    };
    dirty();
    // Both phase changes happen before a single settle(), so the reset must not rely on a redraw
    // between leaving and returning.
    edit(*store, [](CleanupState& next) { next.phase = CleanupStore::Phase::cleaning; });
    edit(*store, [](CleanupState& next) { next.phase = CleanupStore::Phase::results; });
    settle();
    expectFresh("re-entry");

    dirty();
    ui->setSelectedLanguage("zh-Hans");
    settle();
    expectFresh("language");
    EXPECT_EQ(textOf(*view, "results.title"), ui->bundle().text("results.title"));
    // The comparison with the bundle would also pass if both had stayed English; this rules that
    // out.
    EXPECT_NE(textOf(*view, "results.title"), "Scan Results");
}

TEST_F(ResultsViewTest, KeyboardBackAndReturn)
{
    storeOver({category("c", 0, {applicable(item("i", {action("a")}))})}, {}, {resultOf("a", "i", {100})}, {"a"});
    auto view = makeView();
    view->activateWindow();
    // Keyboard shortcuts act only in the active window, so the keys must wait for activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    QTest::keyClick(view.get(), Qt::Key_Return);
    settle();
    ASSERT_NE(view->reviewSheet(), nullptr);
    // Escape over the review sheet closes the sheet, not the screen.
    QTest::keyClick(view->reviewSheet(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(view->reviewSheet(), nullptr);
    EXPECT_FALSE(view->state().showConfirm);
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::results);
    // Each of Back's keys goes home.
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    } backKeys[] = {{"Ctrl+[", Qt::Key_BracketLeft, Qt::ControlModifier},
                    {"Alt+Left", Qt::Key_Left, Qt::AltModifier},
                    {"Escape", Qt::Key_Escape, Qt::NoModifier}};
    for (const auto& k : backKeys) {
        // The old view goes before the store it was built over is replaced. A new store is needed
        // for each key because the previous one has ended in the home phase.
        view.reset();
        storeOver({category("c", 0, {applicable(item("i", {action("a")}))})}, {}, {resultOf("a", "i", {100})}, {"a"});
        view = makeView();
        view->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get())) << k.name;
        ASSERT_EQ(store->state().phase, CleanupStore::Phase::results) << k.name;
        QTest::keyClick(view.get(), k.key, k.modifiers);
        // Read without settle(): the key press must change the phase before keyClick returns.
        EXPECT_EQ(store->state().phase, CleanupStore::Phase::home) << k.name;
    }

    // The empty layout has no back button; Return goes home there.
    view.reset();
    storeOver({category("c", 0, {applicable(item("i", {action("a")}))})}, {}, {});
    auto empty = makeView();
    empty->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(empty.get()));
    QTest::keyClick(empty.get(), Qt::Key_BracketLeft, Qt::ControlModifier);
    // Nothing signals that a key was ignored, so a fixed pause gives a late phase change time to
    // show up before the check.
    QTest::qWait(300);
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::results);
    QTest::keyClick(empty.get(), Qt::Key_Return);
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::home);
}
