#include "core/ui/LineLimitedLabel.h"

#include <QPainter>
#include <QResizeEvent>
#include <QTextLayout>

#include <algorithm>

namespace tarnwick {

LineLimitedLabel::LineLimitedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(text, parent), maxLines_(std::max(1, maxLines))
{
    setTextFormat(Qt::PlainText);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList LineLimitedLabel::fittedLines(const QString& text, const QFont& font, int width, int maxLines)
{
    QString flat = text;
    flat.replace(u'\n', u' ');
    if (width <= 0 || flat.isEmpty())
        return {flat};
    const QFontMetrics metrics(font);
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (lines.size() + 1 == maxLines) {
            // The rest goes on the last line; the elision stops at a character boundary.
            lines.append(metrics.elidedText(flat.mid(line.textStart()).trimmed(), Qt::ElideRight, width));
            break;
        }
        lines.append(flat.mid(line.textStart(), line.textLength()).trimmed());
    }
    layout.endLayout();
    return lines;
}

QStringList LineLimitedLabel::shownLines() const
{
    return lines(contentsRect().width());
}

int LineLimitedLabel::heightForWidth(int width) const
{
    const QMargins m = contentsMargins();
    const int lines = int(fittedLines(text(), font(), width - m.left() - m.right(), maxLines_).size());
    return std::max(1, lines) * fontMetrics().lineSpacing() + m.top() + m.bottom();
}

QSize LineLimitedLabel::sizeHint() const
{
    const QMargins m = contentsMargins();
    const int natural = fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 1;
    return {natural, heightForWidth(width() > 0 ? width() : natural)};
}

QSize LineLimitedLabel::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    return {fontMetrics().averageCharWidth() * 4 + m.left() + m.right(),
            fontMetrics().lineSpacing() + m.top() + m.bottom()};
}

void LineLimitedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QRect area = contentsRect();
    const int lineHeight = fontMetrics().lineSpacing();
    const QStringList lines = shownLines();
    // Centred in the space the row gives, like a one-line label.
    int y = area.top() + std::max(0, (area.height() - int(lines.size()) * lineHeight) / 2);
    const Qt::Alignment horizontal = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
    for (const QString& line : lines) {
        painter.drawText(QRect(area.left(), y, area.width(), lineHeight), int(horizontal | Qt::AlignVCenter), line);
        y += lineHeight;
    }
}

void LineLimitedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        updateGeometry();
}

}  // namespace tarnwick
