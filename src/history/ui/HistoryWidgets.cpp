#include "history/ui/HistoryWidgets.h"

#include "core/ui/Symbols.h"
#include "core/ui/WrappingLabel.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tarnwick::HistoryWidgets {

QLabel* label(const QString& text, Theme::TextStyle style, QFont::Weight weight, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setFont(Theme::font(style, weight));
    l->setTextFormat(Qt::PlainText);
    setTextColor(l, color);
    return l;
}

QLabel* wrappingLabel(const QString& text, Theme::TextStyle style, QFont::Weight weight, const QColor& color,
                      QWidget* parent)
{
    auto* l = new WrappingLabel(text, parent);
    l->setFont(Theme::font(style, weight));
    setTextColor(l, color);
    return l;
}

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

QColor textColor(const QWidget* widget)
{
    return widget->palette().color(QPalette::WindowText);
}

QLabel* symbol(const QString& name, Theme::TextStyle style, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QStringLiteral("symbol"));
    Symbols::setSymbol(l, name, QFontMetrics(Theme::font(style)).height(), color);
    return l;
}

QWidget* symbolLabel(const QString& symbolName, const QString& text, Theme::TextStyle style, QFont::Weight weight,
                     const QColor& color, QWidget* parent, bool wrap)
{
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    row->addWidget(symbol(symbolName, style, color), 0, Qt::AlignVCenter);
    QLabel* t = wrap ? wrappingLabel(text, style, weight, color) : label(text, style, weight, color);
    t->setObjectName(QStringLiteral("text"));
    row->addWidget(t, 1, Qt::AlignVCenter);
    return box;
}

QWidget* emptyState(const QString& symbolName, Theme::TextStyle symbolStyle, const QString& text,
                    Theme::TextStyle textStyle, int spacing, int margin, const QColor& color)
{
    auto* state = new QWidget;
    auto* column = new QVBoxLayout(state);
    column->setContentsMargins(margin, margin, margin, margin);
    column->setSpacing(spacing);
    column->addStretch(1);
    column->addWidget(symbol(symbolName, symbolStyle, color), 0, Qt::AlignHCenter);
    QLabel* t = wrappingLabel(text, textStyle, QFont::Normal, color);
    t->setObjectName(QStringLiteral("text"));
    t->setAlignment(Qt::AlignHCenter);
    column->addWidget(t);
    column->addStretch(1);
    return state;
}

void discard(QWidget* widget)
{
    if (!widget) return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

}  // namespace tarnwick::HistoryWidgets
