#include "core/ui/ElidedLabel.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace tarnwick {

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QWidget(parent), mode_(mode)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setText(text);
}

QString ElidedLabel::singleLine(const QString& text)
{
    QString line = text;
    for (QChar& c : line) {
        const char16_t u = c.unicode();
        const bool control = u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0) || u == 0x2028 || u == 0x2029;
        const bool bidi = (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x200e ||
                          u == 0x200f || u == 0x061c;
        if (control || bidi)
            c = QChar(0xfffd);
    }
    return line;
}

void ElidedLabel::setText(const QString& text)
{
    text_ = text;
    line_ = singleLine(text);
    setAccessibleName(text);
    updateGeometry();
    update();
}

QString ElidedLabel::shownText() const
{
    // elidedText measures shaped text and may cut a text that exactly fits its advance.
    const QFontMetrics fm = fontMetrics();
    return fm.horizontalAdvance(line_) <= width() ? line_ : fm.elidedText(line_, mode_, width());
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    return {fm.horizontalAdvance(line_) + 1, fm.height()};
}

// Short texts keep their full width; only a long one gives way to its neighbours.
QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    return {std::min(fm.horizontalAdvance(line_), 16 * fm.averageCharWidth()), fm.height()};
}

void ElidedLabel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

}  // namespace tarnwick
