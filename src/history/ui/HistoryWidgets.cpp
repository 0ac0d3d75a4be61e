#include "history/ui/HistoryWidgets.h"

#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"

#include <QAbstractScrollArea>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>

namespace tarnwick::HistoryWidgets {

QLabel* label(const QString& text, Theme::TextStyle style, QFont::Weight weight, const QColor& color, QWidget* parent)
{
    return Kit::label(text, style, color, weight, parent);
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
    Kit::setTextColor(widget, color);
}

QColor textColor(const QWidget* widget)
{
    return widget->palette().color(QPalette::WindowText);
}

QLabel* symbol(const QString& name, Theme::TextStyle style, const QColor& color, QWidget* parent)
{
    QLabel* l = Kit::symbol(name, QFontMetrics(Theme::font(style)).height(), color, parent);
    l->setObjectName(QStringLiteral("symbol"));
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

void styleScrollBar(QAbstractScrollArea* area)
{
    const QColor text = Theme::primary(area->palette());
    const auto rgba = [&](double opacity) {
        return QStringLiteral("rgba(%1, %2, %3, %4)").arg(text.red()).arg(text.green()).arg(text.blue()).arg(opacity);
    };
    area->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 12px; margin: 0; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 32px;"
                       " margin: 2px; }"
                       "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed { background: %2; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            // The handle reads at 3:1 against the window in both appearances.
            .arg(rgba(0.55), rgba(0.7)));
}

void discard(QWidget* widget)
{
    if (!widget)
        return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

}  // namespace tarnwick::HistoryWidgets
