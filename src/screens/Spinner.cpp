#include "screens/Spinner.h"

#include <QPainter>
#include <QTimer>

namespace tarnwick {

Spinner::Spinner(int side, QWidget* parent) : QWidget(parent), side_(side), timer_(new QTimer(this))
{
    setFixedSize(side, side);
    timer_->setInterval(50);
    connect(timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 30) % 360;
        update();
    });
}

bool Spinner::isSpinning() const
{
    return timer_->isActive();
}

void Spinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    timer_->start();
}

void Spinner::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    timer_->stop();
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal line = std::max(1.5, side_ / 8.0);
    painter.setPen(QPen(palette().color(foregroundRole()), line, Qt::SolidLine, Qt::RoundCap));
    const QRectF box = QRectF(rect()).adjusted(line, line, -line, -line);
    painter.drawArc(box, -angle_ * 16, 270 * 16);
}

}  // namespace tarnwick
