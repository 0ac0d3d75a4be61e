#include "screens/OperationGridView.h"

#include "core/LanguageStore.h"
#include "core/ui/Theme.h"
#include "platform/gui/MotionPreference.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace tarnwick {

namespace {

constexpr double gap = 3;

double clamped(double fraction)
{
    // A NaN from a division upstream counts as no progress rather than reaching the cast below.
    if (!(fraction > 0))
        return 0;
    return std::min(fraction, 1.0);
}

// The grid reads as one progress element whose value is its percentage (or the loading text).
class GridAccessible : public QAccessibleWidget {
public:
    explicit GridAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::ProgressBar) {}
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Value)
            return static_cast<const OperationGridView*>(widget())->valueText();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* gridAccessible(const QString& className, QObject* object)
{
    if (className == QLatin1String(OperationGridView::staticMetaObject.className()) && object->isWidgetType())
        return new GridAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

}  // namespace

OperationGridView::OperationGridView(QWidget* parent) : OperationGridView(Options{}, parent) {}

OperationGridView::OperationGridView(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), timer_(new QTimer(this))
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(gridAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    reduceMotion_ = options_.reduceMotion ? *options_.reduceMotion : MotionPreference::reduceMotion();
    setFixedHeight(gridHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    color_ = Theme::brandAccent(this);
    timer_->setInterval(frameIntervalMs);
    connect(timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    connect(&languages(), &LanguageStore::tokenChanged, this, &OperationGridView::updateAccessibility);
    updateAccessibility();
}

LanguageStore& OperationGridView::languages() const
{
    return options_.languages ? *options_.languages : LanguageStore::shared();
}

QList<QRectF> OperationGridView::cellRects(const QSizeF& size)
{
    const double w = size.width();
    const double h = size.height();
    QList<QRectF> cells;
    if (!(w > 0) || !(h > 0))
        return cells;
    const int columns = std::clamp(int(std::floor((w + gap) / 16)), 1, 28);
    const int rows = std::clamp(int(std::floor((h + gap) / 16)), 1, 4);
    const double side = std::floor(std::min((w - gap * (columns - 1)) / columns, (h - gap * (rows - 1)) / rows));
    if (side <= 0)
        return cells;
    const double left = (w - (gap * (columns - 1) + side * columns)) / 2;
    const double top = (h - (gap * (rows - 1) + side * rows)) / 2;
    cells.reserve(columns * rows);
    for (int i = 0; i < columns * rows; ++i)
        cells.append(QRectF(left + (i % columns) * (side + gap), top + (i / columns) * (side + gap), side, side));
    return cells;
}

double OperationGridView::cellIntensity(int u, int n, double fraction, bool indeterminate, double t)
{
    const double f = clamped(fraction);
    const int lit = int(std::floor(f * n));
    if (u < lit)
        return 0.9;
    if (!indeterminate) {
        if (u > lit)
            return 0;
        const double pulse = (std::sin(5 * t) * 0.5 + 0.5) * 0.6 + 0.35;
        return fraction > 0 ? pulse : 0;
    }
    const double band = 0.2 * n;
    const double half = band / 2;
    const double centre = (0.5 - 0.5 * std::cos(1.6 * t)) * (n - band) + half;
    const double d = std::abs(u - centre);
    return d < half ? (1 - d / half) * 0.72 + 0.18 : 0;
}

double OperationGridView::referenceSeconds(const QDateTime& time)
{
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return double(reference.msecsTo(time)) / 1000.0;
}

double OperationGridView::now() const
{
    if (reduceMotion_)
        return 0;
    return referenceSeconds(options_.now ? options_.now() : QDateTime::currentDateTimeUtc());
}

QString OperationGridView::valueText() const
{
    const LanguageStore::Table& texts = languages().bundle();
    if (indeterminate_)
        return texts.text(QStringLiteral("common.loading"));
    return QString::number(int(std::floor(clamped(fraction_) * 100))) + u'%';
}

void OperationGridView::setFraction(double fraction)
{
    fraction_ = fraction;
    updateAccessibility();
    update();
}

void OperationGridView::setIndeterminate(bool indeterminate)
{
    indeterminate_ = indeterminate;
    updateAccessibility();
    update();
}

void OperationGridView::setColor(const QColor& color)
{
    color_ = color;
    update();
}

void OperationGridView::setPlacedLabel(const QString& label)
{
    placedLabel_ = label;
    updateAccessibility();
}

void OperationGridView::updateAccessibility()
{
    const QString own = languages().bundle().text(QStringLiteral("ui.progress"));
    setAccessibleName(placedLabel_.isEmpty() ? own : placedLabel_ + QStringLiteral(", ") + own);
    setAccessibleDescription(valueText());
}

bool OperationGridView::isAnimating() const
{
    return timer_->isActive();
}

void OperationGridView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!reduceMotion_)
        timer_->start();
}

void OperationGridView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    timer_->stop();
}

void OperationGridView::paintEvent(QPaintEvent*)
{
    const QList<QRectF> cells = cellRects(size());
    if (cells.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double t = now();
    const int n = int(cells.size());
    const QColor unlit = Theme::withOpacity(Theme::primary(palette()), 0.08);
    const auto tinted = [this](double opacity) { return Theme::withOpacity(color_, std::clamp(opacity, 0.0, 1.0)); };
    for (int u = 0; u < n; ++u) {
        const QRectF& cell = cells[u];
        const double radius = std::min(0.25 * cell.width(), 2.5);
        QPainterPath path;
        path.addRoundedRect(cell, radius, radius);
        const double w = cellIntensity(u, n, fraction_, indeterminate_, t);
        if (w <= 0) {
            painter.fillPath(path, unlit);
            continue;
        }
        if (w > 0.72) {
            // QPainter has no blur: a wider, faint rounded square stands in for the glow.
            QPainterPath glow;
            glow.addRoundedRect(cell.adjusted(-2.5, -2.5, 2.5, 2.5), radius + 2.5, radius + 2.5);
            painter.fillPath(glow, tinted(w * 0.28 * 0.5));
            QPainterPath inner;
            inner.addRoundedRect(cell.adjusted(-1.25, -1.25, 1.25, 1.25), radius + 1.25, radius + 1.25);
            painter.fillPath(inner, tinted(w * 0.28 * 0.5));
        }
        QLinearGradient fill(cell.topLeft(), cell.bottomRight());
        fill.setColorAt(0, tinted(w * 0.55));
        fill.setColorAt(0.5, tinted(std::min(w + 0.08, 1.0)));
        fill.setColorAt(1, tinted(w * 0.72));
        painter.fillPath(path, fill);
        painter.setPen(QPen(Theme::withOpacity(Qt::white, w * 0.16), 0.5));
        painter.drawPath(path);
    }
}

}  // namespace tarnwick
