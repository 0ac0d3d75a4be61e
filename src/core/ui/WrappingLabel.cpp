#include "core/ui/WrappingLabel.h"

#include <QResizeEvent>

namespace tarnwick {

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QSize WrappingLabel::sizeHint() const
{
    const QSize natural = QLabel::sizeHint();
    if (width() <= 0)
        return natural;
    return {natural.width(), heightForWidth(width())};
}

QSize WrappingLabel::minimumSizeHint() const
{
    const QSize natural = QLabel::minimumSizeHint();
    if (width() <= 0)
        return natural;
    return {natural.width(), heightForWidth(width())};
}

void WrappingLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        updateGeometry();
}

}  // namespace tarnwick
