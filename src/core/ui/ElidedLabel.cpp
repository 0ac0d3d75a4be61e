#include "core/ui/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace tarnwick {

namespace {

// A line's height: the font's, or more where the underscore reaches below the font's descent, as it does in
// small sizes of common fonts (the line would cut "x86_64" to "x86 64").
int lineHeight(const QFontMetrics& fm)
{
    return std::max(fm.height(), fm.ascent() + fm.boundingRect(QChar(u'_')).bottom() + 1);
}

// Each line drawn from the top of a band as tall as a line, the band centred in `area`; never clipped to it.
void drawLines(QPainter& p, const QRect& area, const QStringList& lines, const QFontMetrics& fm)
{
    const int total = int(lines.size() - 1) * fm.height() + lineHeight(fm);
    QRect line = area;
    line.setTop(area.top() + (area.height() - total) / 2);
    line.setHeight(lineHeight(fm));
    for (const QString& text : lines) {
        p.drawText(line, Qt::AlignTop | Qt::AlignLeading | Qt::TextSingleLine | Qt::TextDontClip, text);
        line.translate(0, fm.height());
    }
}

}  // namespace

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
    setAccessibleName(text);
    updateGeometry();
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode)
{
    mode_ = mode;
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
        else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0) || (u >= 0x202A && u <= 0x202E) ||
                 (u >= 0x2066 && u <= 0x2069))
            out += QChar(0xFFFD);
        else
            out += c;
    }
    return out;
}

void ElidedLabel::setMaximumLineCount(int lines)
{
    maxLines_ = std::clamp(lines, 1, 2);
    QSizePolicy policy = sizePolicy();
    policy.setHeightForWidth(maxLines_ > 1);
    policy.setVerticalPolicy(maxLines_ > 1 ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    setSizePolicy(policy);
    updateGeometry();
    update();
}

QStringList ElidedLabel::linesAt(int width) const
{
    const QFontMetrics fm = fontMetrics();
    width = std::max(0, width);
    // elidedText measures shaped text and may cut a line that exactly fits its advance.
    if (fm.horizontalAdvance(line_) <= width)
        return {line_};
    if (maxLines_ == 1)
        return {fm.elidedText(line_, mode_, width)};
    // The longest start that fits the first line, never splitting a surrogate pair.
    qsizetype cut = 0;
    while (cut < line_.size()) {
        qsizetype next = cut + 1;
        if (line_.at(cut).isHighSurrogate() && next < line_.size())
            ++next;
        if (fm.horizontalAdvance(line_.left(next)) > width)
            break;
        cut = next;
    }
    if (cut == 0)
        return {fm.elidedText(line_, Qt::ElideRight, width)};
    const QString first = line_.left(cut);
    const QString rest = line_.mid(cut);
    if (fm.horizontalAdvance(rest) <= width)
        return {first, rest};
    // The end that fits after the ellipsis on the second line.
    const QString ellipsis = QStringLiteral("…");
    qsizetype from = rest.size();
    while (from > 0) {
        qsizetype previous = from - 1;
        if (rest.at(previous).isLowSurrogate() && previous > 0)
            --previous;
        if (fm.horizontalAdvance(ellipsis + rest.mid(previous)) > width)
            break;
        from = previous;
    }
    return {first, ellipsis + rest.mid(from)};
}

QString ElidedLabel::shownText() const
{
    return linesAt(contentsRect().width()).join(u'\n');
}

int ElidedLabel::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    const QFontMetrics fm = fontMetrics();
    const int lines = int(linesAt(width - m.left() - m.right()).size());
    return (lines - 1) * fm.height() + lineHeight(fm) + m.top() + m.bottom();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics fm = fontMetrics();
    return {fm.horizontalAdvance(line_) + 1, lineHeight(fm)};
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 3, lineHeight(fontMetrics())};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    // The line keeps the text's own direction: a right-to-left name is laid out right to left.
    drawLines(p, contentsRect(), linesAt(contentsRect().width()), fontMetrics());
}

void ElidedLabel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        updateGeometry();
    QWidget::changeEvent(event);
}

}  // namespace tarnwick
