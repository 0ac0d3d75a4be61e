#include "screens/CardButton.h"

#include "core/ui/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace tarnwick {

CardButton::CardButton(qreal radius, QWidget* parent) : QAbstractButton(parent), radius_(radius)
{
    row_ = new QHBoxLayout(this);
    // Labels inside take the window's text colours: a button's roles would hand them the button text colour.
    setBackgroundRole(QPalette::Window);
    setForegroundRole(QPalette::WindowText);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void CardButton::setFill(const QColor& fill)
{
    fill_ = fill;
    update();
}

QSize CardButton::sizeHint() const
{
    return row_->sizeHint();
}

QSize CardButton::minimumSizeHint() const
{
    return row_->minimumSize();
}

void CardButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), radius_, radius_);
    QColor fill = fill_;
    if (isDown())
        fill.setAlphaF(std::min(1.0, fill.alphaF() * 1.8));
    painter.fillPath(path, fill);
    if (Theme::showsFocusRing(this)) {
        painter.setPen(QPen(Theme::brandAccent(this), 2));
        painter.drawPath(path);
    }
}

}  // namespace tarnwick
