#include "core/ui/RoundedPanel.h"

#include <QPainter>
#include <QPainterPath>

namespace tarnwick {

RoundedPanel::RoundedPanel(QWidget* parent) : QWidget(parent) {}

RoundedPanel::RoundedPanel(const QColor& fill, const QColor& border, qreal radius, QWidget* parent)
    : QWidget(parent), fill_(fill), border_(border), radius_(radius)
{
}

void RoundedPanel::setLook(const QColor& fill, const QColor& border, qreal radius)
{
    fill_ = fill;
    border_ = border;
    radius_ = radius;
    update();
}

void RoundedPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, radius_, radius_);
    p.fillPath(shape, fill_);
    if (border_.alpha() > 0) {
        p.setPen(QPen(border_, 1));
        p.drawPath(shape);
    }
}

}  // namespace tarnwick
