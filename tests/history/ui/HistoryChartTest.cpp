/*
 * These tests check the history chart from its data points up to the drawn widgets, and some
 * nearby parts of the history window. Most record samples and disk readings through a fixture,
 * then compare what HistoryView and HistoryChart compute from the store, or open a Window on it
 * and look widgets up by object name. The static helpers for curves, ticks, labels and dates are
 * also called directly with hand-made points, and the built chart is checked against the same
 * rules. Theme is shared by the whole process, so it has to be applied before a window is built.
 */
#include "HistoryWindow.h"

#include "core/ui/LineLimitedLabel.h"
#include "core/ui/Theme.h"
#include "history/ui/HistoryTrendChart.h"

#include <QCategoryAxis>
#include <QChartView>
#include <QDateTimeAxis>
#include <QLineSeries>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using test::at;
using test::en;
using test::HistoryUiFixture;
using test::Window;

// The two metrics pick different records: a scanned-items point needs a complete scan, while a
// free-space point needs only a disk reading, whether it came with a scan or from a daily
// snapshot.
TEST(HistoryChart, PointsOfBothMetrics)
{
    HistoryUiFixture f;
    f.now = at(100);
    // Scans: complete X, incomplete X with a disk reading, complete X with a reading, complete Y later.
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(1), {{"a", "A", 10}})));
    // The true flag marks the scan incomplete, so its 99 must stay out of the scanned-items
    // points, yet its reading of 300 still counts as free space.
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(3), {{"a", "A", 99, true}}, "X", 300)));
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(5), {{"a", "A", 30}}, "X", 500)));
    f.diskReading = HistoryDiskReading{1, 400, 2};
    ASSERT_TRUE(f.store->recordDailyDiskSnapshot(true, at(5)));  // same instant as a scan: the reading comes first
    f.diskReading = HistoryDiskReading{1, 200, 2};
    // Recorded last but dated first, so the expected list below holds only if points are ordered
    // by date and not by the order of recording.
    ASSERT_TRUE(f.store->recordDailyDiskSnapshot(true, at(-30)));

    const QList<HistoryChartPoint> scanned = HistoryView::scannedItemsPoints(*f.store);
    EXPECT_EQ(scanned, (QList<HistoryChartPoint>{{at(1), 10}, {at(5), 30}}));
    const QList<HistoryChartPoint> free = HistoryView::freeSpacePoints(*f.store);
    // The scan at(1) carried no disk reading and gives no point here. Both points at at(5) are
    // kept; an equal date does not merge them.
    EXPECT_EQ(free, (QList<HistoryChartPoint>{{at(-30), 200}, {at(3), 300}, {at(5), 400}, {at(5), 500}}));
}

// A chart appears per metric: the same history has no chart for scanned items but has one for free
// space, because two readings are enough there.
TEST(HistoryChart, DrawnThroughEveryPointOnceThereAreTwo)
{
    HistoryUiFixture f;
    f.now = at(100);
    // One reading and one incomplete scan of another signature with a disk reading: two free-space points.
    f.diskReading = HistoryDiskReading{1, 70'000'000'000, 2};
    ASSERT_TRUE(f.store->recordDailyDiskSnapshot(true, at(1)));
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(30), {{"a", "A", 9, true}}, "Z", 65'000'000'000)));
    Window w(f);
    EXPECT_EQ(qobject_cast<HistoryTrendChart*>(w.find("history.chart")), nullptr);  // no comparable scan
    ASSERT_NE(w.find("history.incomplete.latest"), nullptr);
    EXPECT_EQ(w.find("history.incomplete.latest")->findChild<QLabel*>("text")->text(), en("history.incomplete.latest"));

    w.click("history.metric.option.freeSpace");
    EXPECT_EQ(w.text("history.metric.title"), en("history.metric.freeSpace"));
    EXPECT_EQ(w.text("history.trend.hint"), en("history.trend.freeSpaceHint"));
    // Looked up only after the click, since the chart did not exist while the first metric was
    // shown.
    auto* chart = qobject_cast<HistoryTrendChart*>(w.find("history.chart"));
    ASSERT_NE(chart, nullptr);
    EXPECT_EQ(chart->height(), 140);
    EXPECT_EQ(chart->points().size(), 2);
    auto* line = chart->findChild<QChartView*>()->chart()->findChild<QLineSeries*>("history.chart.line");
    ASSERT_NE(line, nullptr);
    // The line may hold extra points from smoothing, so the test asks only that each recorded
    // point is among them, with the date as milliseconds since the epoch on the x axis.
    for (const HistoryChartPoint& p : chart->points()) {
        EXPECT_TRUE(line->points().contains(QPointF(double(p.date.toMSecsSinceEpoch()), p.value)));
    }
    ASSERT_NE(chart->findChild<QChartView*>()->chart()->findChild<QAbstractSeries*>("history.chart.area"), nullptr);
}

TEST(HistoryChart, ScaleFollowsTheValuesWhenTheCurveDipsBelowThem)
{
    // A steep fall and then a flat stretch: the smoothed curve dips below the last values.
    const QList<HistoryChartPoint> points = {{at(0), 10e9}, {at(10), 0.2e9}, {at(20), 0.2e9}};
    // Starting from 0 means that only a value below zero can change the minimum.
    double curveMin = 0;
    for (const QPointF& p : HistoryChart::smoothCurve(points))
        curveMin = std::min(curveMin, p.y());
    // Guards the test's premise. If smoothing stopped dipping below zero for this data, the checks
    // that follow would pass without proving anything.
    ASSERT_LT(curveMin, 0);

    HistoryTrendChart chart(points, true, "date", "value", QLocale());
    auto* axis = chart.findChild<QChartView*>()->chart()->findChild<QCategoryAxis*>("history.chart.valueAxis");
    ASSERT_NE(axis, nullptr);
    // The data's lowest value is 0.2e9, so the axis has to start at 0 and not at the curve's
    // negative minimum.
    EXPECT_EQ(axis->min(), 0);
    EXPECT_EQ(axis->categoriesLabels().front(), u"0.0 MB");
    for (const QString& label : axis->categoriesLabels())
        EXPECT_FALSE(label.startsWith(u'-')) << label.toStdString();
    auto* line = chart.findChild<QChartView*>()->chart()->findChild<QLineSeries*>("history.chart.line");
    ASSERT_NE(line, nullptr);
    // The raw curve goes below 0 while the axis starts there, so these bounds hold only if the
    // drawn points are kept inside the axis range.
    for (const QPointF& p : line->points()) {
        EXPECT_GE(p.y(), axis->min());
        EXPECT_LE(p.y(), axis->max());
    }
    // Keeping the curve inside the axis must not shift the recorded points themselves.
    for (const HistoryChartPoint& p : points) {
        EXPECT_TRUE(line->points().contains(QPointF(double(p.date.toMSecsSinceEpoch()), p.value)));
    }
}

TEST(HistoryChart, DateMarksNeverRepeatOverAnySpan)
{
    // Two scans of one afternoon must not label every mark with the same day, nor a day that wraps round
    // its time of day, nor a year to the day its date.
    constexpr qint64 minute = 60, hour = 3600, day = 86400;
    // Spans run from zero seconds to ten years so that each scale of date label is tried. With the
    // three starts below, the 20 spans give 60 axes.
    const struct {
        const char* name;
        qint64 seconds;
    } spans[] = {
        {"same instant", 0},       {"1 second", 1},           {"40 seconds", 40},
        {"2 minutes", 2 * minute}, {"3 minutes", 3 * minute}, {"45 minutes", 45 * minute},
        {"3 hours", 3 * hour},     {"20 hours", 20 * hour},   {"a day", day},
        {"30 hours", 30 * hour},   {"2 days", 2 * day},       {"4 days", 4 * day},
        {"10 days", 10 * day},     {"2 months", 61 * day},    {"6 months", 182 * day},
        {"300 days", 300 * day},   {"a year", 365 * day},     {"a leap year", 366 * day},
        {"2 years", 730 * day},    {"10 years", 3652 * day},
    };
    // Starts on the hour, just before midnight and at an odd second.
    const QDateTime starts[] = {at(0), at(0).addSecs(-90), at(0).addSecs(3 * day + 7 * hour + 59 * minute + 31)};
    // The start matters as much as the span: two minutes from 90 seconds before at(0) end 30
    // seconds after it, so a short span can still cross into another day.
    for (const QDateTime& start : starts) {
        for (const auto& span : spans) {
            SCOPED_TRACE(std::string(span.name) + " from " + start.toString(Qt::ISODate).toStdString());
            const HistoryChart::DateAxis axis = HistoryChart::dateAxis(start, start.addSecs(span.seconds));
            const QStringList labels = HistoryChart::dateAxisLabels(axis);
            EXPECT_EQ(labels.size(), 4) << labels.join(u'|').toStdString();
            // A set drops duplicates, so its size equals the list's only when all four labels
            // differ.
            EXPECT_EQ(QSet<QString>(labels.begin(), labels.end()).size(), labels.size())
                << labels.join(u'|').toStdString();
            // The axis may be wider than the data but must not cut it off. For the zero-second
            // span it has to be wider, or four distinct marks would not fit.
            EXPECT_LE(axis.min, start);
            EXPECT_GE(axis.max, start.addSecs(span.seconds));
        }
    }

    // The chart's axis is the one chosen.
    const QList<HistoryChartPoint> points = {{at(0), 1e9}, {at(24), 2e9}};
    HistoryTrendChart chart(points, true, "date", "value", QLocale());
    auto* axis = chart.findChild<QChartView*>()->chart()->findChild<QDateTimeAxis*>("history.chart.dateAxis");
    ASSERT_NE(axis, nullptr);
    // Recomputed from the first and last point dates, which ties the widget to the helper tested
    // above.
    const HistoryChart::DateAxis chosen = HistoryChart::dateAxis(at(0), at(24));
    EXPECT_EQ(axis->format(), chosen.format);
    EXPECT_EQ(axis->tickCount(), chosen.tickCount);
    EXPECT_EQ(axis->min(), chosen.min);
    EXPECT_EQ(axis->max(), chosen.max);
}

// Fitting text to two lines must respect three limits at once: the width in pixels, the number of
// lines, and cuts that never split a visible character.
TEST(HistoryChart, LongNamesStopAtTwoLinesBetweenWholeCharacters)
{
    const QFont font = Theme::font(Theme::TextStyle::subheadline);
    const int width = 240;
    // Accents are written as separate combining marks, so one visible letter takes two code units
    // and a careless cut would strip its accent.
    const QString combining = QString::fromUtf8("Ca\u0301che\u0301 ").repeated(30);
    // Three emoji and two joiners form one visible character of 8 UTF-16 units, so a cut is
    // allowed only at multiples of 8.
    const QString family = QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467").repeated(60);
    const struct {
        const char* name;
        QString text;
        int lines;
        bool elided;
    } cases[] = {
        {"short", "Logs", 1, false},
        {"two lines of words", "Browser caches of every profile and every channel that is installed", 2, false},
        {"many words", QStringLiteral("Application support leftovers ").repeated(12), 2, true},
        {"one unbroken identifier", QStringLiteral("com.example.") + QStringLiteral("x").repeated(300), 2, true},
        {"combining marks", combining, 2, true},
        {"joined emoji", family, 2, true},
        {"Chinese", QString::fromUtf8("应用程序留下的缓存和日志").repeated(12), 2, true},
    };
    const QFontMetrics metrics(font);
    const QString ellipsis(QChar(0x2026));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList lines = LineLimitedLabel::fittedLines(c.text, font, width, 2);
        // Fatal on a mismatch, because the next check reads the last line and an empty list has
        // none.
        ASSERT_EQ(lines.size(), c.lines) << lines.join(u'|').toStdString();
        EXPECT_EQ(lines.back().endsWith(ellipsis), c.elided) << lines.back().toStdString();
        QString shown;
        for (const QString& line : lines) {
            // The last line is measured with its ellipsis, so room for the ellipsis must come out
            // of the width.
            EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
            shown += line;
        }
        // The ellipsis is not part of the name and would break the prefix comparison.
        if (c.elided)
            shown.chop(ellipsis.size());
        // What is shown is the text's beginning (less the spaces at line ends), cut where a character ends.
        QString flat = c.text;
        // Spaces are removed from both sides because those at a line break are not shown, and
        // joining the lines would otherwise not match the text.
        flat.remove(u' ');
        QString shownFlat = shown;
        shownFlat.remove(u' ');
        ASSERT_TRUE(flat.startsWith(shownFlat)) << shown.toStdString();
        QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, flat);
        // The position counts UTF-16 units, as the string size does. A cut between a letter and
        // its combining mark lands off a boundary and fails.
        graphemes.setPosition(shownFlat.size());
        EXPECT_TRUE(graphemes.isAtBoundary()) << shownFlat.size();
    }

    // In the window the row's name keeps its whole text and shows at most two lines.
    HistoryUiFixture f;
    f.now = at(10);
    const QString longName = QStringLiteral("Application support leftovers ").repeated(12);
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(1), {{"a", longName, 1'000'000}})));
    // A second scan is needed for a change row to exist for item "a".
    ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(2), {{"a", longName, 2'000'000}})));
    Window w(f);
    auto* name = w.find("history.change.a")->findChild<LineLimitedLabel*>("name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->text(), longName);
    EXPECT_EQ(name->shownLines().size(), 2);
    EXPECT_TRUE(name->shownLines().back().endsWith(ellipsis));
    // Without the height for two lines the second one would be clipped, even though shownLines
    // reports it.
    EXPECT_GE(name->height(), 2 * name->fontMetrics().lineSpacing());
}

TEST(HistoryView, ScrollBarThumbStandsOutOnBothThemes)
{
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::light ? "light" : "dark");
        Theme::apply(scheme);
        HistoryUiFixture f;
        f.now = at(10);
        ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(1), {{"a", "A", 1'000'000}, {"b", "B", 5'000'000}})));
        ASSERT_TRUE(f.record(HistoryUiFixture::sample(at(2), {{"a", "A", 2'000'000}, {"b", "B", 3'000'000}})));
        Window w(f);
        auto* area = w.find<QScrollArea>("history.overview.scroll");
        ASSERT_NE(area, nullptr);
        QScrollBar* bar = area->verticalScrollBar();
        // With nothing to scroll there would be no separate thumb and groove to compare.
        ASSERT_GT(bar->maximum(), 0) << "the overview must scroll for this test";
        // As drawn in the window: the thumb covers the bar's middle column at the top when nothing is
        // scrolled, the groove shows at the bottom.
        const QImage image = w.view.grab().toImage();
        const QColor groove = image.pixelColor(bar->mapTo(&w.view, QPoint(bar->width() / 2, bar->height() - 4)));
        const QColor thumb = image.pixelColor(bar->mapTo(&w.view, QPoint(bar->width() / 2, 12)));
        // The absolute difference lets the thumb be darker or lighter than the groove, so one
        // limit serves both themes. Lightness runs from 0 to 255.
        EXPECT_GE(std::abs(thumb.lightness() - groove.lightness()), 40)
            << "thumb " << thumb.name().toStdString() << " on " << groove.name().toStdString();
    }
    // Leaves the light theme in place for tests that run later in the same process.
    Theme::apply(ColorScheme::light);
}

TEST(HistoryChart, SmoothCurvePassesThroughThePoints)
{
    // The gaps are deliberately uneven, with a steep drop from 50 to 0 between at(10) and at(11),
    // where a smoothed curve could most easily run backwards in time.
    const QList<HistoryChartPoint> points = {{at(0), 5}, {at(10), 50}, {at(11), 0}, {at(40), 20}};
    const QList<QPointF> curve = HistoryChart::smoothCurve(points, 10);
    // Four points make three segments of 10 steps each, plus the starting point: 31 in all.
    EXPECT_EQ(curve.size(), 1 + 3 * 10);
    for (int i = 0; i < points.size(); ++i) {
        // Point i sits at index i * 10, so the four points are found at 0, 10, 20 and 30.
        EXPECT_EQ(curve[i * 10], QPointF(double(points[i].date.toMSecsSinceEpoch()), points[i].value));
    }
    // Between two points the curve moves forward in time.
    for (qsizetype i = 1; i < curve.size(); ++i)
        EXPECT_GT(curve[i].x(), curve[i - 1].x());
    // Two points are joined by a plain straight line with no steps in between.
    EXPECT_EQ(HistoryChart::smoothCurve({{at(0), 1}, {at(1), 2}}).size(), 2);
}

TEST(HistoryChart, AxisTicksAndLabels)
{
    const QList<double> withZero = HistoryChart::valueTicks(3.3e9, 6.6e9, true);
    EXPECT_EQ(withZero.front(), 0);
    EXPECT_GE(withZero.back(), 6.6e9);
    // Without zero, the first tick lies above 0 but not above the smallest value, so the ticks
    // still enclose the data.
    const QList<double> without = HistoryChart::valueTicks(58.5e9, 66.1e9, false);
    EXPECT_GT(without.front(), 0);
    EXPECT_LE(without.front(), 58.5e9);
    EXPECT_GE(without.back(), 66.1e9);
    // Equal minimum and maximum must still give an axis with some extent.
    EXPECT_GE(HistoryChart::valueTicks(5, 5, true).size(), 2);

    struct Case {
        double value;
        QString label;
    };
    // 1023.9 is cut to 1023, not rounded up, and a small negative value reads as zero. NaN,
    // infinity and 1e19, which is beyond the 64-bit signed range of about 9.2e18, get an empty
    // label.
    for (const Case& c : {Case{0, "0.0 MB"}, Case{1023.9, "1023 B"}, Case{-0.5, "0.0 MB"}, Case{2.5e9, "2.5 GB"},
                          Case{std::numeric_limits<double>::quiet_NaN(), ""}, Case{1e19, ""},
                          Case{std::numeric_limits<double>::infinity(), ""}}) {
        EXPECT_EQ(HistoryChart::valueLabel(c.value), c.label) << c.value;
    }
}

TEST(HistoryView, SignedSizeText)
{
    struct Case {
        qint64 delta;
        const char* text;
    };
    // Zero has neither sign nor unit. Gigabytes are decimal: 1'200'000'000 bytes read 1.2 GB,
    // where division by 1024 cubed would give 1.1.
    for (const Case& c : {Case{0, "0"}, Case{1'200'000'000, "+1.2 GB"}, Case{-1'200'000'000, "-1.2 GB"},
                          Case{512, "+512 B"}, Case{-2048, "-2.0 KB"}}) {
        EXPECT_EQ(HistoryView::signedSizeText(c.delta), c.text);
    }
}

TEST(HistoryView, OpenKeepsOneWindowAtItsDefaultSize)
{
    HistoryUiFixture f;
    HistoryView* first = HistoryView::open(*f.store, *f.languages);
    EXPECT_EQ(HistoryView::open(*f.store, *f.languages), first);
    EXPECT_EQ(first->size(), QSize(780, 660));
    EXPECT_EQ(first->objectName(), u"history");
    // QPointer becomes null when the view is destroyed, whereas first would be left dangling after
    // the close.
    QPointer<HistoryView> guard(first);
    first->close();
    // Deletion may come only when the event loop runs, so the check keeps processing events until
    // the pointer is null or the wait times out.
    QTRY_VERIFY(guard.isNull());
}

}  // namespace
}  // namespace tarnwick
