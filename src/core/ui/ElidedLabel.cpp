#include "core/ui/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

namespace tarnwick {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setText(text);
}

void ElidedLabel::setText(const QString& text)
{
    if (text == text_ && !line_.isNull())
        return;
    text_ = text;
    line_ = singleLine(text);
    updateGeometry();
    update();
}

QString ElidedLabel::singleLine(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == u'\r' || u == 0x2028 || u == 0x2029 || u == 0x0085)
            out += QChar(0x23CE);  // RETURN SYMBOL
        else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            out += QChar(0xFFFD);
        else
            out += c;
    }
    return out;
}

QString ElidedLabel::shownText() const
{
    return fontMetrics().elidedText(line_, Qt::ElideMiddle, std::max(0, contentsRect().width()));
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    return {fm.horizontalAdvance(line_) + 1, fm.height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    // The line keeps the text's own direction: a right-to-left name is laid out right to left.
    p.drawText(contentsRect(), Qt::AlignVCenter | Qt::AlignLeading | Qt::TextSingleLine, shownText());
}

void ElidedLabel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

}  // namespace tarnwick
