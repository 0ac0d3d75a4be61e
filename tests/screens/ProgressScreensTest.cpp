/*
 * Checks what the user sees while work is running: the grid of cells, the scan screen and the
 * cleaning screen. The grid's layout and brightness are functions of size, fraction and time
 * alone, so they are compared with tables without a widget. The screens are built straight over a
 * store, without the main window; a test edits the store's state and then reads the child widgets
 * by object name. Time on the scan screen comes from the fixture's clock, and a new reading shows
 * only after tick().
 */
#include "ScreensFixture.h"
#include "core/CancellationFlag.h"
#include "screens/CleaningView.h"
#include "screens/OperationGridView.h"
#include "screens/ScanView.h"

#include <QAccessible>
#include <QProgressBar>
#include <QTest>

#include <cmath>
#include <numbers>

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

class ProgressScreensTest : public ScreensFixture {
public:
    // The time the scan screen is told. Tests move it by assignment, forwards or backwards, so no
    // test waits for real seconds.
    QDateTime clock = QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);

    ScanDependencies scanDeps()
    {
        ScanDependencies d;
        d.languages = languages.get();
        // Reads the member at each call, so a view that is already built sees a moved clock. The
        // lambda holds this, so the view must not outlive the fixture.
        d.now = [this] { return clock; };
        d.reduceMotion = false;
        return d;
    }
};

// Brightness of all n cells at one moment t, in cell order, so that a whole frame can be compared
// as one list.
QList<double> intensities(int n, double fraction, bool indeterminate, double t)
{
    QList<double> all;
    for (int u = 0; u < n; ++u)
        all << OperationGridView::cellIntensity(u, n, fraction, indeterminate, t);
    return all;
}

}  // namespace

TEST(OperationGrid, cellRectsTable)
{
    struct Case {
        const char* name;
        QSizeF size;
        int columns;
        int rows;
        double side;
        // Top left corner of the first cell; half of the space left over on each axis, which
        // centres the grid.
        QPointF first;
    };
    // The first row worked out: 20 cells of 13 and 19 gaps of 3 take 317 of 320, leaving 1.5 on
    // each side; 4 rows take 61 of 64, again leaving 1.5. At 500 wide the 28 columns take 445, so
    // the first cell starts at 27.5. A cell shrinks below 13 only when one side of the area is
    // smaller than that. Sizes without room for a cell give an empty list, and so does NaN, which
    // a plain "less than" test would let through.
    const Case cases[] = {
        {"scan screen", {320, 64}, 20, 4, 13, {1.5, 1.5}},
        {"wide: at most 28 columns", {500, 64}, 28, 4, 13, {27.5, 1.5}},
        {"height below 13: one row", {320, 10}, 20, 1, 10, {(320 - (57 + 200)) / 2.0, 0}},
        {"narrow: one column", {10, 64}, 1, 4, 10, {0, (64 - (9 + 40)) / 2.0}},
        {"zero width", {0, 64}, 0, 0, 0, {}},
        {"zero height", {320, 0}, 0, 0, 0, {}},
        {"negative", {-5, 64}, 0, 0, 0, {}},
        {"below one point", {0.5, 64}, 0, 0, 0, {}},
        {"not a number", {std::nan(""), 64}, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        const QList<QRectF> cells = OperationGridView::cellRects(c.size);
        // ASSERT rather than EXPECT: the reads by index below rely on this count.
        ASSERT_EQ(cells.size(), c.columns * c.rows) << c.name;
        if (cells.isEmpty())
            continue;
        EXPECT_EQ(cells[0].topLeft(), c.first) << c.name;
        EXPECT_EQ(cells[0].width(), c.side) << c.name;
        EXPECT_EQ(cells[0].height(), c.side) << c.name;
        // Row order, 3 apart.
        if (c.columns > 1) {
            // With a single column cells[1] would be the cell below, not the one beside.
            EXPECT_EQ(cells[1].x() - cells[0].x(), c.side + 3) << c.name;
        }
        if (c.rows > 1) {
            // Cells run row by row, so the index equal to the column count is the first cell of
            // the second row.
            EXPECT_EQ(cells[c.columns].y() - cells[0].y(), c.side + 3) << c.name;
        }
        EXPECT_LE(cells.last().right(), c.size.width()) << c.name;
    }
}

TEST(OperationGrid, cellIntensityTable)
{
    const double t = 0.3;
    // The sine is mapped from -1..1 to 0..1 and then to 0.35..0.95, so the front cell dims but
    // does not go dark. At t = 0 this is 0.5 * 0.6 + 0.35 = 0.65, the value expected further down.
    const double pulse = (std::sin(5 * t) * 0.5 + 0.5) * 0.6 + 0.35;
    // Eighty cells are the 20 by 4 grid of the scan screen. Half of them makes cells 0 to 39 lit
    // at 0.9 and cell 40 the pulsing front.
    QList<double> half(80, 0.0);
    for (int u = 0; u < 40; ++u)
        half[u] = 0.9;
    half[40] = pulse;
    EXPECT_EQ(intensities(80, 0.5, false, t), half);

    const QList<double> none(80, 0.0);
    const QList<double> full(80, 0.9);
    // At zero not even the first cell pulses. Fractions below zero and NaN count as zero, those
    // above one as one, and a full grid has no front cell left.
    EXPECT_EQ(intensities(80, 0, false, t), none);
    EXPECT_EQ(intensities(80, -0.4, false, t), none);
    EXPECT_EQ(intensities(80, std::nan(""), false, t), none);
    EXPECT_EQ(intensities(80, 1, false, t), full);
    EXPECT_EQ(intensities(80, 7.5, false, t), full);

    // Reduce motion draws t = 0: the front cell at 0.65, the band at its start, centred on 0.1 n.
    EXPECT_DOUBLE_EQ(OperationGridView::cellIntensity(40, 80, 0.5, false, 0), 0.65);
    const QList<double> still = intensities(80, 0, true, 0);
    for (int u = 0; u < 80; ++u) {
        const double d = std::abs(u - 8.0);
        // The band fades linearly from its centre, cell 8, and ends 8 cells away. Cell 4 is
        // halfway: 0.5 * 0.72 + 0.18 = 0.54. Cell 0 is exactly 8 away and therefore dark, without
        // the 0.18 floor.
        EXPECT_DOUBLE_EQ(still[u], d < 8 ? (1 - d / 8) * 0.72 + 0.18 : 0) << u;
    }
    EXPECT_EQ(still[0], 0);
    EXPECT_DOUBLE_EQ(still[8], 0.9);

    // Indeterminate over a fill: the lit cells stay, the band moves over the rest (at its far end here).
    const double far = std::numbers::pi / 1.6;
    // A quarter of 80 keeps cells 0 to 19 lit. The band is now centred on cell 72, that is 0.9 n;
    // cell 70 is 2 away, which gives 0.75 * 0.72 + 0.18 = 0.72, and cell 60 is out of reach.
    const QList<double> band = intensities(80, 0.25, true, far);
    for (int u = 0; u < 20; ++u)
        EXPECT_EQ(band[u], 0.9) << u;
    EXPECT_EQ(band[60], 0);
    EXPECT_DOUBLE_EQ(band[70], 0.72);
    EXPECT_DOUBLE_EQ(band[72], 0.9);
    // At t = 0 the band covers cells 1 to 15, all of them under the lit ones, so nothing shows
    // from cell 20 on.
    EXPECT_EQ(intensities(80, 0.25, true, 0).mid(20), QList<double>(60, 0.0));
}

TEST_F(ProgressScreensTest, gridAccessibilityAndTimer)
{
    OperationGridView::Options options;
    options.languages = languages.get();
    options.reduceMotion = false;
    OperationGridView grid(options);
    EXPECT_EQ(grid.accessibleName(), "Progress");
    // Percentages are cut, not rounded: 0.999 reads 99%, so 100% is not announced before the work
    // is complete. Values outside 0 to 1 are clamped.
    const std::pair<double, const char*> values[] = {
        {0.999, "99%"}, {0.5, "50%"}, {-1, "0%"}, {1.7, "100%"}, {0, "0%"}};
    for (const auto& [fraction, text] : values) {
        grid.setFraction(fraction);
        EXPECT_EQ(grid.valueText(), text) << fraction;
        EXPECT_EQ(grid.accessibleDescription(), text);
        // Asks through Qt's accessibility layer, as a screen reader would, so the text must match
        // there and not just in the widget's own getters.
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(&grid);
        ASSERT_TRUE(element);
        EXPECT_EQ(element->role(), QAccessible::ProgressBar);
        EXPECT_EQ(element->text(QAccessible::Value), text);
        EXPECT_EQ(element->text(QAccessible::Name), "Progress");
    }
    grid.setIndeterminate(true);
    EXPECT_EQ(grid.valueText(), "Loading…");

    // Being indeterminate does not start the timer by itself; it runs while the grid is visible
    // and stops on hide, so a hidden screen costs no repaints.
    EXPECT_FALSE(grid.isAnimating());
    grid.resize(320, 64);
    grid.show();
    EXPECT_TRUE(grid.isAnimating());
    grid.hide();
    EXPECT_FALSE(grid.isAnimating());

    options.reduceMotion = true;
    OperationGridView still(options);
    still.show();
    EXPECT_FALSE(still.isAnimating());

    EXPECT_EQ(OperationGridView::referenceSeconds(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC)), 0);
    // The count starts at midnight UTC on 1 January 2001: one day and one second make 86400 + 1.
    EXPECT_EQ(OperationGridView::referenceSeconds(QDateTime(QDate(2001, 1, 2), QTime(0, 0, 1), Qt::UTC)), 86401);
}

TEST(ScanViewPure, elapsedNeverNegative)
{
    const QDateTime start(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC);
    // Part seconds are dropped, so 61500 ms is 61 s. An end before the start, as after the system
    // clock is set back, gives 0.
    const std::pair<qint64, qint64> cases[] = {{0, 0}, {999, 0}, {1000, 1}, {61500, 61}, {-5000, 0}, {-1, 0}};
    for (const auto& [ms, seconds] : cases)
        EXPECT_EQ(ScanView::elapsedSeconds(start, start.addMSecs(ms)), seconds) << ms;
    // No total yet must give 0, not the NaN of 0 / 0.
    EXPECT_EQ(ScanView::progressFraction(0, 0), 0);
    EXPECT_EQ(ScanView::progressFraction(3, 4), 0.75);
    EXPECT_EQ(ScanView::itemLine("", 0, 0), QString("  \u00B7  0/0"));
    // A line break in a title becomes the visible sign U+240A, which keeps the text on one line.
    // Markup passes through unchanged.
    EXPECT_EQ(ScanView::itemLine("Caches\n<b>x</b>", 3, 10), QString("Caches\u240A<b>x</b>  \u00B7  3/10"));
}

TEST_F(ProgressScreensTest, scanScreenFollowsTheStoreAndTheClock)
{
    auto store = makeStore(rulesOf({}));
    edit(*store, [&](CleanupState& next) { next.phase = CleanupStore::Phase::scanning; });
    ScanView view(*store, scanDeps());
    view.resize(800, 600);
    view.show();
    auto* grid = child<OperationGridView>(view, "scan.grid");
    EXPECT_LE(grid->width(), 320);
    EXPECT_EQ(grid->height(), 64);
    EXPECT_EQ(grid->fraction(), 0);
    EXPECT_EQ(child<FittedLabel>(view, "scan.itemLine")->text(), QString("  \u00B7  0/0"));
    EXPECT_EQ(textOf(view, "scan.elapsed"), "0 s elapsed");
    EXPECT_EQ(textOf(view, "scan.scanning"), "Scanning…");
    EXPECT_TRUE(grid->accessibleName().startsWith("Scanning…"));

    edit(*store, [&](CleanupState& next) {
        next.scanTotalCount = 4;
        next.scanCompletedCount = 4;
        // Far wider than any line, to force shortening. The title must give way and the count at
        // the end must survive.
        next.scanningItemTitle = QString(4000, u'T');
    });
    QCoreApplication::processEvents();  // the layout catches up with the new text
    EXPECT_EQ(grid->fraction(), 1);
    auto* line = child<FittedLabel>(view, "scan.itemLine");
    EXPECT_LE(line->width(), ScanView::itemLineWidth);
    EXPECT_TRUE(line->shownText().contains(u'…'));
    EXPECT_TRUE(line->shownText().endsWith("4/4")) << line->shownText().toStdString() << " " << line->width();
    // One line of the font actually chosen: the long title may not wrap and push the layout about.
    EXPECT_EQ(line->height(), QFontMetrics(line->fittedFont()).height());

    clock = clock.addMSecs(2500);
    EXPECT_EQ(textOf(view, "scan.elapsed"), "0 s elapsed");  // only a tick moves it
    view.tick();
    EXPECT_EQ(textOf(view, "scan.elapsed"), "2 s elapsed");
    // The clock is now almost an hour before the start, and the screen shows 0 rather than a
    // negative time.
    clock = clock.addSecs(-3600);
    view.tick();
    EXPECT_EQ(textOf(view, "scan.elapsed"), "0 s elapsed");
    EXPECT_EQ(rawKeysShown(view), QStringList());
}

TEST_F(ProgressScreensTest, escapeAndTheButtonCancelTheScan)
{
    auto store = makeStore(rulesOf({}));
    for (bool escape : {true, false}) {
        // Set again on each pass, because the cancel of the pass before left the store at home.
        edit(*store, [&](CleanupState& next) { next.phase = CleanupStore::Phase::scanning; });
        ScanView view(*store, scanDeps());
        view.show();
        // Qt fires window shortcuts only in the active window, so a key bound that way needs this
        // before it is sent.
        QApplication::setActiveWindow(&view);
        if (escape)
            QTest::keyClick(child(view, "scan.cancel"), Qt::Key_Escape);
        else
            child<QAbstractButton>(view, "scan.cancel")->click();
        EXPECT_EQ(store->state().phase, CleanupStore::Phase::home) << escape;
    }
}

TEST_F(ProgressScreensTest, cleaningScreenStates)
{
    struct Case {
        int total;
        int completed;
        bool system;
        bool busy;
        QString progress;  // empty: no line
        bool cancel;
        bool awaiting = false;  // at the administrator's prompt: said, and Cancel ends it
    };
    // A total of 0 means nothing is counted yet: the busy sign replaces the bar, with no progress
    // line and no Cancel. At 450 of 450 Cancel goes too, except in the last case, where the
    // administrator's prompt is still open. The noun follows the total, hence "0 of 1 item".
    const Case cases[] = {
        {0, 0, false, true, {}, false},
        {450, 200, true, false, "200 of 450 items", true},
        {450, 450, false, false, "450 of 450 items", false},
        {1, 0, false, false, "0 of 1 item", true},
        {0, 0, true, true, {}, false},
        {450, 450, true, false, "450 of 450 items", true, true},
    };
    RuleItem a = applying(item("a", {action("a.one")}));
    auto store = makeStore(rulesOf({category("c", 0, {a})}));
    edit(*store, [&](CleanupState& next) {
        // Three matches, 1000000 + 500000 + 0 bytes, give the "3 items selected, 1.5 MB" expected
        // in each case: the empty match counts as an item, and the summary does not follow the
        // file totals.
        next.results = {resultOf("a.one", "a", {1000000, 500000, 0})};
        next.checked = {"a.one"};
    });
    for (const Case& c : cases) {
        // Sets all four fields each time, so no case inherits a value from the one before.
        edit(*store, [&](CleanupState& next) {
            next.cleanTotalFiles = c.total;
            next.cleanCompletedFiles = c.completed;
            next.cleaningIncludesSystem = c.system;
            next.awaitingHelperAuthorization = c.awaiting;
        });
        CleaningView view(*store, CleaningDependencies{languages.get()});
        view.resize(800, 600);
        view.show();
        EXPECT_EQ(shown(view, "clean.busy"), c.busy) << c.total;
        EXPECT_EQ(shown(view, "clean.bar"), !c.busy) << c.total;
        EXPECT_EQ(shown(view, "clean.progress"), !c.progress.isEmpty()) << c.total;
        if (!c.progress.isEmpty()) {
            EXPECT_EQ(textOf(view, "clean.progress"), c.progress);
        }
        EXPECT_EQ(shown(view, "clean.cancel"), c.cancel) << c.total;
        EXPECT_EQ(shown(view, "clean.adminNote"), c.system) << c.total;
        if (c.awaiting) {
            EXPECT_EQ(textOf(view, "clean.adminNote"),
                      languages->localized(QStringLiteral("clean.awaitingAuthorization")));
        }
        EXPECT_EQ(textOf(view, "clean.selectionSummary"), "3 items selected, 1.5 MB");
        EXPECT_EQ(rawKeysShown(view), QStringList());
    }
    edit(*store, [&](CleanupState& next) {
        next.cleanTotalFiles = 450;
        next.cleanCompletedFiles = 200;
    });
    CleaningView view(*store, CleaningDependencies{languages.get()});
    auto* bar = child<QProgressBar>(view, "clean.bar");
    EXPECT_EQ(bar->width(), CleaningView::barWidth);
    EXPECT_EQ(bar->maximum(), 450);
    EXPECT_EQ(bar->value(), 200);
    // 200 of 450 is 44.4 percent, cut to a whole number.
    EXPECT_EQ(bar->text(), "44%");
    edit(*store, [&](CleanupState& next) { next.cleanCompletedFiles = 300; });
    // The bar fetched before the edit carries the new value, so the view updates it in place
    // instead of building another.
    EXPECT_EQ(bar->value(), 300);
}

TEST_F(ProgressScreensTest, cancellingTwiceIsHarmless)
{
    auto store = makeStore(rulesOf({}));
    const auto flag = store->cleanCancellation();
    edit(*store, [&](CleanupState& next) {
        next.phase = CleanupStore::Phase::cleaning;
        next.cleanTotalFiles = 450;
        next.cleanCompletedFiles = 200;
    });
    CleaningView view(*store, CleaningDependencies{languages.get()});
    view.show();
    auto* cancel = child<QAbstractButton>(view, "clean.cancel");
    cancel->click();
    cancel->click();
    // Cancelling only raises the flag. The phase is left for the clean itself to end, and as none
    // runs here, it stays at cleaning and the button stays in view for a second click.
    EXPECT_TRUE(flag->isCancelled());
    EXPECT_EQ(store->state().phase, CleanupStore::Phase::cleaning);
    EXPECT_TRUE(shown(view, "clean.cancel"));
}

TEST_F(ProgressScreensTest, noRawKeysInChinese)
{
    // Chosen before the views are built, so they are made in Chinese from the start.
    languages->setSelectedLanguage(QStringLiteral("zh-Hans"));
    auto store = makeStore(rulesOf({}));
    edit(*store, [&](CleanupState& next) {
        next.cleanTotalFiles = 450;
        next.cleanCompletedFiles = 200;
        next.cleaningIncludesSystem = true;
    });
    CleaningView cleaning(*store, CleaningDependencies{languages.get()});
    cleaning.show();
    EXPECT_EQ(rawKeysShown(cleaning), QStringList());
    EXPECT_EQ(labelsReadingMarkup(cleaning), QStringList());
    EXPECT_EQ(textOf(cleaning, "clean.progress"), "第 200 项，共 450 项");
    ScanView scan(*store, scanDeps());
    scan.show();
    EXPECT_EQ(rawKeysShown(scan), QStringList());
    EXPECT_EQ(labelsReadingMarkup(scan), QStringList());
    // The accessible name joins the scanning text and the grid's own label, both translated.
    EXPECT_EQ(child<OperationGridView>(scan, "scan.grid")->accessibleName(), "正在扫描…, 进度");
}
