#include "core/ui/FittedLabel.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>

namespace tarnwick {

FittedLabel::FittedLabel(const QString& text, const QFont& font, qreal minimumScaleFactor, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), minimumScale_(minimumScaleFactor)
{
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void FittedLabel::setText(const QString& text)
{
    text_ = text;
    updateGeometry();
    update();
}

QFont FittedLabel::fittedFont() const
{
    QFont f = font_;
    const qreal natural = QFontMetricsF(f).horizontalAdvance(text_);
    if (natural <= width() || width() <= 0 || f.pixelSize() <= 0)
        return f;
    const qreal scale = std::max(minimumScale_, width() / natural);
    f.setPixelSize(std::max(1, int(f.pixelSize() * scale)));
    return f;
}

QString FittedLabel::shownText() const
{
    const QFontMetrics fm(fittedFont());
    if (fm.horizontalAdvance(text_) <= width())
        return text_;
    const Qt::TextElideMode end = layoutDirection() == Qt::RightToLeft ? Qt::ElideLeft : Qt::ElideRight;
    return fm.elidedText(text_, elideMode_.value_or(end), width());
}

void FittedLabel::setElideMode(Qt::TextElideMode mode)
{
    elideMode_ = mode;
    update();
}

void FittedLabel::setHorizontalAlignment(Qt::Alignment alignment)
{
    alignment_ = alignment;
    update();
}

QSize FittedLabel::sizeHint() const
{
    const QFontMetrics fm(font_);
    return {fm.horizontalAdvance(text_), fm.height()};
}

QSize FittedLabel::minimumSizeHint() const
{
    return {QFontMetrics(font_).horizontalAdvance(u'…') * 2, QFontMetrics(font_).height()};
}

void FittedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setFont(fittedFont());
    p.setPen(palette().color(QPalette::WindowText));
    const Qt::Alignment leading = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    p.drawText(rect(), alignment_.value_or(leading) | Qt::AlignVCenter, shownText());
}

}  // namespace tarnwick
