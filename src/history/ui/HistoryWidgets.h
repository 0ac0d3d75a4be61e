#pragma once
#include "core/LanguageStore.h"
#include "core/ui/Theme.h"

#include <QColor>
#include <QLabel>
#include <QString>

class QAbstractScrollArea;
class QHBoxLayout;

namespace tarnwick {

// Small builders shared by the history window's sections.
namespace HistoryWidgets {

// The two look-ups of the window: with English fallback, and the current table only.
inline QString fallback(const LanguageStore& languages, const QString& key)
{
    return languages.localized(key);
}
inline QString plain(const LanguageStore& languages, const QString& key)
{
    return languages.bundle().text(key);
}

// A label in a text style and colour; its colour is its palette's window-text colour.
QLabel* label(const QString& text, Theme::TextStyle style, QFont::Weight weight, const QColor& color,
              QWidget* parent = nullptr);
// The same, wrapping onto as many lines as it needs.
QLabel* wrappingLabel(const QString& text, Theme::TextStyle style, QFont::Weight weight, const QColor& color,
                      QWidget* parent = nullptr);
void setTextColor(QWidget* widget, const QColor& color);
QColor textColor(const QWidget* widget);

// A symbol sized to a text style.
QLabel* symbol(const QString& name, Theme::TextStyle style, const QColor& color, QWidget* parent = nullptr);

// Symbol and text side by side, as one label of the interface; the text label is named "text", the
// symbol "symbol".
QWidget* symbolLabel(const QString& symbolName, const QString& text, Theme::TextStyle style, QFont::Weight weight,
                     const QColor& color, QWidget* parent = nullptr, bool wrap = false);

// A centred symbol over a centred text (named "text"), standing in for content there is none of yet.
QWidget* emptyState(const QString& symbolName, Theme::TextStyle symbolStyle, const QString& text,
                    Theme::TextStyle textStyle, int spacing, int margin, const QColor& color);

// A vertical scroll bar whose thumb shows on either theme (Fusion's light thumb nearly vanishes on the
// light window colour): a rounded thumb in the text colour at low opacity on a clear groove.
void styleScrollBar(QAbstractScrollArea* area);

// Removes a widget from the window at once (so look-ups by name no longer find it) and frees it later.
void discard(QWidget* widget);

}  // namespace HistoryWidgets
}  // namespace tarnwick
