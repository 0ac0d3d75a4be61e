#include "screens/CycleLabels.h"

#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "scan/SizeAccountant.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QWidget>

namespace tarnwick::CycleLabels {

QLabel* label(QWidget* parent, const QString& objectName, Theme::TextStyle style, QFont::Weight weight)
{
    QLabel* made = Kit::label(QString(), style, weight, parent);
    made->setObjectName(objectName);
    return made;
}

QLabel* wrappingLabel(QWidget* parent, const QString& objectName, Theme::TextStyle style)
{
    auto* made = new WrappingLabel(QString(), parent);
    made->setObjectName(objectName);
    made->setTextFormat(Qt::PlainText);
    made->setFont(Theme::font(style));
    return made;
}

QColor primary(const QWidget* widget)
{
    return Theme::primary(widget->parentWidget() ? widget->parentWidget()->palette() : widget->palette());
}

QColor secondary(const QWidget* widget)
{
    return Theme::secondary(widget->parentWidget() ? widget->parentWidget()->palette() : widget->palette());
}

QColor tertiary(const QWidget* widget)
{
    return Theme::withOpacity(primary(widget), 0.45);
}

void addCentred(QVBoxLayout* column, QWidget* widget, int maxWidth)
{
    if (maxWidth <= 0) {
        column->addWidget(widget, 0, Qt::AlignHCenter);
        return;
    }
    widget->setMaximumWidth(maxWidth);
    widget->setSizePolicy(QSizePolicy::Expanding, widget->sizePolicy().verticalPolicy());
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(widget, 1000);
    row->addStretch(1);
    column->addLayout(row);
}

QString sizeText(qint64 bytes)
{
    return SizeAccountant::format(bytes).text();
}

QString visibleText(const QString& text, bool keepLineBreaks)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n' && keepLineBreaks)
            shown.append(c);
        else if (u < 0x20)
            shown.append(QChar(char16_t(0x2400 + u)));  // the control pictures block
        else if (u == 0x7F)
            shown.append(QChar(char16_t(0x2421)));
        else if ((u >= 0x80 && u < 0xA0) || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) ||
                 u == 0x200E || u == 0x200F || u == 0x061C)
            shown.append(QChar(char16_t(0xFFFD)));
        else
            shown.append(c);
    }
    return shown;
}

}  // namespace tarnwick::CycleLabels
