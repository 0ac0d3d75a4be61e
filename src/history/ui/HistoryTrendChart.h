#pragma once
#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QPointF>
#include <QStringList>
#include <QWidget>

namespace tarnwick {

class HistoryStore;

// One plotted value: a byte count at an instant.
struct HistoryChartPoint {
    QDateTime date;
    double value = 0;

    bool operator==(const HistoryChartPoint&) const = default;
};

namespace HistoryChart {

// The smooth curve through the points (a cardinal spline over time, tension 0.5) in (milliseconds, value)
// coordinates; it passes through every point, which are also among its vertices, and only moves forward.
QList<QPointF> smoothCurve(const QList<HistoryChartPoint>& points, int stepsPerSegment = 12);

// Round tick values covering the values, at least two; zero is among them when `includeZero`.
QList<double> valueTicks(double minimum, double maximum, bool includeZero, int desiredCount = 4);

// The y-axis label of a value: the size text of its whole number of bytes (truncated toward zero);
// nothing for a value that is not finite or outside the 64-bit range.
QString valueLabel(double value);

// The date axis for points spanning `from` to `to`: its range, its number of evenly spaced marks (2 to 4)
// and their label format, chosen so that no two marks read the same.
struct DateAxis {
    QDateTime min;
    QDateTime max;
    int tickCount = 2;
    QString format;
    QLocale locale;  // the marks' language: the interface's
};
DateAxis dateAxis(const QDateTime& from, const QDateTime& to, const QLocale& locale = QLocale());
// The labels of the axis's marks, as the chart draws them (local time, the axis's locale).
QStringList dateAxisLabels(const DateAxis& axis);

}  // namespace HistoryChart

// The trend chart: a line and an area below it along the smooth curve, in the brand colour, with date marks
// below and size marks at the leading edge. Needs at least two points.
class HistoryTrendChart : public QWidget {
    Q_OBJECT
public:
    // Its marks are worded in `locale`, the interface's.
    HistoryTrendChart(const QList<HistoryChartPoint>& points, bool includeZero, const QString& dateTitle,
                      const QString& valueTitle, const QLocale& locale, QWidget* parent = nullptr);

    const QList<HistoryChartPoint>& points() const { return points_; }

private:
    QList<HistoryChartPoint> points_;
};

}  // namespace tarnwick
