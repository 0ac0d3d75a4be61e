#pragma once
#include "core/ui/Theme.h"

#include <QColor>
#include <QFont>
#include <QString>

class QFrame;
class QLabel;
class QMessageBox;
class QWidget;

namespace tarnwick::Kit {

// Colours a widget's text, whichever role its style draws it in.
void setTextColor(QWidget* widget, const QColor& color);

// A label in a theme font. Always plain text: names from disk are never read as markup.
QLabel* label(const QString& text, Theme::TextStyle style, QFont::Weight weight = QFont::Normal,
              QWidget* parent = nullptr);
// The same in a colour of its own.
QLabel* label(const QString& text, Theme::TextStyle style, const QColor& color, QFont::Weight weight = QFont::Normal,
              QWidget* parent = nullptr);

// Sets a text widget's theme font and colour; gives the widget back.
void applyStyle(QWidget* widget, Theme::TextStyle style, const QColor& color, QFont::Weight weight = QFont::Normal);
template <typename Widget>
Widget* styled(Widget* widget, Theme::TextStyle style, const QColor& color, QFont::Weight weight = QFont::Normal)
{
    applyStyle(widget, style, color, weight);
    return widget;
}

// A symbol drawn `side` pixels high.
QLabel* symbol(const QString& name, int side, const QColor& color, QWidget* parent = nullptr);
// The same in a square of `side` pixels that never grows or shrinks.
QLabel* fixedSymbol(const QString& name, int side, const QColor& color, QWidget* parent = nullptr);

// A name to set inside a wrapping sentence: its hyphens do not break the line ("papyrus-viewer" stays whole).
QString unbrokenName(const QString& name);

// A hairline across a column, set in from the leading edge by `leadingInset` pixels.
QFrame* divider(int leadingInset = 0, QWidget* parent = nullptr);

// Escape and Ctrl+W close `window` (a window of its own, not a sheet).
void closesOnKeys(QWidget* window);

// Says over `near`'s window that the desktop opened nothing: `message`, then `detail` (where to find it by
// hand) selectable, so an address or a folder can be copied. Closes with `closeText`; deletes itself.
QMessageBox* tellNotOpened(QWidget* near, const QString& message, const QString& detail, const QString& closeText);

}  // namespace tarnwick::Kit
