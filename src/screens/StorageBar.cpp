#include "screens/StorageBar.h"

#include "core/ui/Theme.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tarnwick {

StorageBar::StorageBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("home.storage.bar"));
    setFixedHeight(barHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QList<qreal> StorageBar::segmentWidths(const StorageBreakdown& breakdown, qreal width)
{
    QList<qreal> widths;
    const qint64 total = breakdown.totalBytes;
    for (const StorageBreakdown::Segment& segment : breakdown.segments()) {
        const qreal share = total < 1 ? 0.0 : double(std::max<qint64>(segment.bytes, 0)) / double(total);
        widths.append(std::max(0.0, width * share - gap));
    }
    return widths;
}

QColor StorageBar::color(StorageBreakdown::Kind kind, const QWidget* widget)
{
    const QPalette& palette = widget->palette();
    switch (kind) {
    case StorageBreakdown::Kind::cleanable: return Theme::brandAccent(widget);
    case StorageBreakdown::Kind::used:
        return Theme::withOpacity(Theme::secondary(palette), 0.55 * Theme::secondary(palette).alphaF());
    case StorageBreakdown::Kind::purgeable: return Theme::withOpacity(Theme::orange(Theme::colorScheme(widget)), 0.65);
    case StorageBreakdown::Kind::free: return Theme::withOpacity(Theme::primary(palette), 0.12);
    }
    return {};
}

void StorageBar::setBreakdown(const StorageBreakdown& breakdown)
{
    breakdown_ = breakdown;
    update();
}

void StorageBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 7, 7);
    painter.fillPath(clip, Theme::withOpacity(Theme::primary(palette()), 0.06));
    painter.setClipPath(clip);
    const QList<StorageBreakdown::Segment> segments = breakdown_.segments();
    const QList<qreal> widths = segmentWidths(breakdown_, width());
    qreal x = 0;
    for (qsizetype i = 0; i < segments.size(); ++i) {
        painter.fillRect(QRectF(x, 0, widths[i], barHeight), color(segments[i].kind, this));
        x += widths[i] + gap;
    }
}

}  // namespace tarnwick
