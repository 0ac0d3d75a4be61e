#include "history/ui/HistoryTrendChart.h"

#include "core/ui/Theme.h"
#include "history/HistoryStore.h"
#include "history/ui/HistoryView.h"
#include "scan/SizeAccountant.h"

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QDateTimeAxis>
#include <QGraphicsLayout>
#include <QLineSeries>
#include <QLinearGradient>
#include <QLocale>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarnwick {

QList<HistoryChartPoint> HistoryView::scannedItemsPoints(const HistoryStore& store)
{
    QList<HistoryChartPoint> points;
    for (const ScanSample& sample : store.comparableSeries()) {
        points.append({sample.finishedAt, double(sample.observedBytes)});
    }
    return points;
}

QList<HistoryChartPoint> HistoryView::freeSpacePoints(const HistoryStore& store)
{
    QList<HistoryChartPoint> points;
    for (const DiskSnapshot& snapshot : store.dailyDiskSnapshots()) {
        points.append({snapshot.capturedAt, double(snapshot.reading.importantUsageBytes)});
    }
    for (const ScanSample& sample : store.scans()) {
        if (sample.disk)
            points.append({sample.finishedAt, double(sample.disk->importantUsageBytes)});
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const HistoryChartPoint& a, const HistoryChartPoint& b) { return a.date < b.date; });
    return points;
}

namespace HistoryChart {

QList<QPointF> smoothCurve(const QList<HistoryChartPoint>& points, int stepsPerSegment)
{
    QList<QPointF> knots;
    for (const HistoryChartPoint& p : points)
        knots.append({double(p.date.toMSecsSinceEpoch()), p.value});
    const qsizetype n = knots.size();
    if (n < 3)
        return knots;

    // A cardinal spline over time (tension 0.5): a cubic Hermite curve in x, so it never runs back in time
    // the way a parametric spline can between close points.
    constexpr double tension = 0.5;
    auto slope = [&](qsizetype a, qsizetype b) {
        const double dx = knots[b].x() - knots[a].x();
        return dx != 0 ? (knots[b].y() - knots[a].y()) / dx : 0.0;
    };
    QList<double> tangent(n);
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype before = std::max<qsizetype>(0, i - 1), after = std::min(n - 1, i + 1);
        tangent[i] = (1 - tension) * slope(before, after);
    }

    QList<QPointF> curve;
    curve.append(knots.front());
    for (qsizetype i = 0; i + 1 < n; ++i) {
        const QPointF a = knots[i], b = knots[i + 1];
        const double h = b.x() - a.x();
        for (int s = 1; s < stepsPerSegment; ++s) {
            const double t = double(s) / stepsPerSegment, t2 = t * t, t3 = t2 * t;
            const double y = (2 * t3 - 3 * t2 + 1) * a.y() + (t3 - 2 * t2 + t) * h * tangent[i] +
                             (-2 * t3 + 3 * t2) * b.y() + (t3 - t2) * h * tangent[i + 1];
            curve.append({a.x() + h * t, y});
        }
        curve.append(b);  // exactly the data point
    }
    return curve;
}

QList<double> valueTicks(double minimum, double maximum, bool includeZero, int desiredCount)
{
    if (includeZero) {
        minimum = std::min(minimum, 0.0);
        maximum = std::max(maximum, 0.0);
    }
    if (!(maximum > minimum)) {
        const double pad = std::max(std::abs(maximum) * 0.1, 1.0);
        maximum += pad;
        if (!includeZero || minimum != 0)
            minimum -= pad;
    }
    const double rough = (maximum - minimum) / std::max(1, desiredCount);
    const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
    double step = magnitude;
    for (double f : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        step = f * magnitude;
        if (step >= rough)
            break;
    }
    const double first = std::floor(minimum / step) * step;
    const double last = std::ceil(maximum / step) * step;
    QList<double> ticks;
    for (double v = first; v <= last + step * 1e-6; v += step)
        ticks.append(std::abs(v) < step * 1e-9 ? 0.0 : v);
    return ticks;
}

QString valueLabel(double value)
{
    if (!std::isfinite(value))
        return {};
    const double truncated = std::trunc(value);
    // 2^63 itself is out of range; every double below it converts exactly.
    if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0)
        return {};
    return SizeAccountant::format(static_cast<qint64>(truncated)).text();
}

QStringList dateAxisLabels(const DateAxis& axis)
{
    const qint64 from = axis.min.toMSecsSinceEpoch(), to = axis.max.toMSecsSinceEpoch();
    const QLocale& locale = axis.locale;
    QStringList labels;
    for (int i = 0; i < axis.tickCount; ++i) {
        const qint64 at = from + qint64(double(to - from) * i / std::max(1, axis.tickCount - 1));
        labels.append(locale.toString(QDateTime::fromMSecsSinceEpoch(at), axis.format));
    }
    return labels;
}

DateAxis dateAxis(const QDateTime& from, const QDateTime& to, const QLocale& locale)
{
    DateAxis axis{std::min(from, to), std::max(from, to), 4, {}, locale};
    // Points of one instant get a few minutes around them, or every mark would name that instant.
    if (axis.min.secsTo(axis.max) < 2) {
        axis.min = axis.min.addSecs(-120);
        axis.max = axis.max.addSecs(120);
    }
    // Finest to coarsest. The span picks the first to try; a format whose marks still repeat (a day exactly
    // wrapping round, a year to the day) gives way to a coarser one, then to a finer one.
    static const QStringList formats = {QStringLiteral("HH:mm:ss"), QStringLiteral("HH:mm"),
                                        QStringLiteral("MMM d HH:mm"), QStringLiteral("MMM d"),
                                        QStringLiteral("MMM yyyy")};
    const qint64 span = axis.min.secsTo(axis.max);
    const qsizetype chosen = span < 180            ? 0
                             : span <= 20 * 3600   ? 1
                             : span <= 4 * 86400   ? 2
                             : span <= 300 * 86400 ? 3
                                                   : 4;
    QList<qsizetype> order;
    for (qsizetype i = chosen; i < formats.size(); ++i)
        order.append(i);
    for (qsizetype i = chosen - 1; i >= 0; --i)
        order.append(i);
    for (const qsizetype f : order) {
        axis.format = formats[f];
        for (axis.tickCount = 4; axis.tickCount >= 2; --axis.tickCount) {
            const QStringList labels = dateAxisLabels(axis);
            if (QSet<QString>(labels.begin(), labels.end()).size() == labels.size())
                return axis;
        }
    }
    // Unreachable for spans of two seconds or more: seconds always tell the two ends apart.
    axis.tickCount = 2;
    axis.format = formats.front();
    return axis;
}

}  // namespace HistoryChart

namespace {

QChart* emptyChart(const QLocale& locale)
{
    auto* chart = new QChart;
    chart->legend()->hide();
    chart->setBackgroundVisible(false);
    chart->setPlotAreaBackgroundVisible(false);
    chart->setMargins(QMargins(0, 8, 4, 0));
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->setAnimationOptions(QChart::NoAnimation);
    // Date marks are worded in the interface's locale, as dateAxisLabels() checks them.
    chart->setLocalizeNumbers(true);
    chart->setLocale(locale);
    return chart;
}

struct Scale {
    QList<double> ticks;
    QList<QPointF> curve;
};

// The scale covers the values, not the curve: a smoothed dip after a steep fall must not bring a
// negative size onto the axis. The curve is kept inside the scale instead.
Scale scaleOf(const QList<HistoryChartPoint>& points, bool includeZero)
{
    double minY = points.front().value, maxY = minY;
    for (const HistoryChartPoint& p : points) {
        minY = std::min(minY, p.value);
        maxY = std::max(maxY, p.value);
    }
    const QList<double> ticks = HistoryChart::valueTicks(minY, maxY, includeZero);
    QList<QPointF> curve = HistoryChart::smoothCurve(points);
    for (QPointF& p : curve)
        p.setY(std::clamp(p.y(), ticks.front(), ticks.back()));
    return {ticks, curve};
}

struct Series {
    QAreaSeries* area;
    QLineSeries* line;
};

// The curve as a line over an area that fades towards the scale's floor.
Series seriesOf(const Scale& scale, const QString& valueTitle, const QColor& accent)
{
    const QList<double>& ticks = scale.ticks;
    const QList<QPointF>& curve = scale.curve;
    auto* line = new QLineSeries;
    line->setName(valueTitle);
    line->setObjectName(QStringLiteral("history.chart.line"));
    // The area series does not own its bounding lines; they are its children so the chart frees them.
    auto* area = new QAreaSeries;
    auto* upper = new QLineSeries(area);
    auto* lower = new QLineSeries(area);
    for (const QPointF& p : curve) {
        line->append(p);
        upper->append(p);
        lower->append(p.x(), ticks.front());
    }
    area->setUpperSeries(upper);
    area->setLowerSeries(lower);
    area->setObjectName(QStringLiteral("history.chart.area"));
    QLinearGradient gradient(0, 0, 0, 1);
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    gradient.setColorAt(0, Theme::withOpacity(accent, 0.2));
    gradient.setColorAt(1, Theme::withOpacity(accent, 0.02));
    area->setBrush(gradient);
    area->setPen(Qt::NoPen);
    line->setPen(QPen(accent, 2));
    return {area, line};
}

QDateTimeAxis* dateAxisOf(const QList<HistoryChartPoint>& points, const QString& dateTitle, const QLocale& locale)
{
    auto* xAxis = new QDateTimeAxis;
    xAxis->setObjectName(QStringLiteral("history.chart.dateAxis"));
    xAxis->setTitleText(dateTitle);
    xAxis->setTitleVisible(false);
    const HistoryChart::DateAxis dates = HistoryChart::dateAxis(points.front().date, points.back().date, locale);
    xAxis->setTickCount(dates.tickCount);
    xAxis->setFormat(dates.format);
    xAxis->setRange(dates.min, dates.max);
    return xAxis;
}

QCategoryAxis* valueAxisOf(const QList<double>& ticks, const QString& valueTitle)
{
    auto* yAxis = new QCategoryAxis;
    yAxis->setObjectName(QStringLiteral("history.chart.valueAxis"));
    yAxis->setTitleText(valueTitle);
    yAxis->setTitleVisible(false);
    yAxis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    yAxis->setRange(ticks.front(), ticks.back());
    yAxis->setStartValue(ticks.front());
    for (double t : ticks) {
        const QString label = HistoryChart::valueLabel(t);
        // Category labels must be unique; a repeated text adds nothing readable anyway.
        if (!label.isEmpty() && !yAxis->categoriesLabels().contains(label))
            yAxis->append(label, t);
    }
    return yAxis;
}

void styleAxes(QAbstractAxis* xAxis, QAbstractAxis* yAxis, const QColor& secondary, const QColor& grid)
{
    const QFont axisFont = Theme::font(Theme::TextStyle::caption2);
    for (QAbstractAxis* axis : {xAxis, yAxis}) {
        axis->setLabelsFont(axisFont);
        axis->setTruncateLabels(false);
        axis->setLabelsColor(secondary);
        axis->setGridLineColor(grid);
        axis->setLinePenColor(grid);
    }
}

}  // namespace

HistoryTrendChart::HistoryTrendChart(const QList<HistoryChartPoint>& points, bool includeZero, const QString& dateTitle,
                                     const QString& valueTitle, const QLocale& locale, QWidget* parent)
    : QWidget(parent), points_(points)
{
    const QColor accent = Theme::brandAccent(this);
    const QColor secondary = Theme::secondary(palette());
    const QColor grid = Theme::withOpacity(Theme::primary(palette()), 0.1);

    auto* chart = emptyChart(locale);
    const Scale scale = scaleOf(points, includeZero);
    const QList<double>& ticks = scale.ticks;
    const auto [area, line] = seriesOf(scale, valueTitle, accent);
    chart->addSeries(area);
    chart->addSeries(line);

    QDateTimeAxis* xAxis = dateAxisOf(points, dateTitle, locale);
    QCategoryAxis* yAxis = valueAxisOf(ticks, valueTitle);
    styleAxes(xAxis, yAxis, secondary, grid);
    chart->addAxis(xAxis, Qt::AlignBottom);
    chart->addAxis(yAxis, layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    for (QAbstractSeries* series : {static_cast<QAbstractSeries*>(area), static_cast<QAbstractSeries*>(line)}) {
        series->attachAxis(xAxis);
        series->attachAxis(yAxis);
    }

    auto* view = new QChartView(chart, this);
    view->setRenderHint(QPainter::Antialiasing);
    view->setFrameShape(QFrame::NoFrame);
    view->setStyleSheet(QStringLiteral("background: transparent"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
}

}  // namespace tarnwick
