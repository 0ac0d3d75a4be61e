#pragma once
#include "core/ui/Theme.h"
#include "history/ui/HistoryWidgets.h"

#include <QColor>
#include <QString>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace tarnwick {

// Helpers the cycle screens share: labels that never read their text as markup, colours by role and
// the one size text.
namespace CycleLabels {

// A label in a text style that shows its text as plain text (a file or rule name must never turn into
// markup), named for tests and accessibility.
QLabel* label(QWidget* parent, const QString& objectName, Theme::TextStyle style, QFont::Weight weight = QFont::Normal);
// The same, wrapping at its width and asking for the height of its lines.
QLabel* wrappingLabel(QWidget* parent, const QString& objectName, Theme::TextStyle style);

using HistoryWidgets::setTextColor;
// The dimmer colour of explanatory lines, and the still dimmer one of fine print.
QColor secondary(const QWidget* widget);
QColor tertiary(const QWidget* widget);
QColor primary(const QWidget* widget);

// Adds `widget` to the column centred: at most `maxWidth` wide and narrowing with the window, or at its own
// size when `maxWidth` is 0. A wrapping text needs the width to know its height.
void addCentred(QVBoxLayout* column, QWidget* widget, int maxWidth = 0);

// A byte count as every screen shows it: number, one space, unit.
QString sizeText(qint64 bytes);

// Text from outside (file names, reasons) made safe to show: control characters become visible pictures
// and the direction controls that could reorder what the user reads are shown as U+FFFD. Line breaks stay
// when `keepLineBreaks`.
QString visibleText(const QString& text, bool keepLineBreaks = false);

}  // namespace CycleLabels
}  // namespace tarnwick
