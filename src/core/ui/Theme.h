#pragma once
#include <QColor>
#include <QFont>
#include <QPalette>

class QWidget;

namespace tarnwick {

enum class ColorScheme { light, dark };

// The application's look: Fusion with our own light and dark palettes, the brand colour and the few
// semantic colours and text styles every window draws with.
namespace Theme {

// The "brandAccent" colour in each appearance.
QColor brandAccent(ColorScheme scheme);
// The brand colour of the appearance the widget (or, without one, the application) is drawn in.
QColor brandAccent(const QWidget* widget = nullptr);

QColor orange(ColorScheme scheme);
QColor green(ColorScheme scheme);
QColor red(ColorScheme scheme);
// The red of a destructive button's label, reading on the button's face as text must (WCAG 4.5:1).
QColor destructiveText(ColorScheme scheme);

ColorScheme colorScheme(const QPalette& palette);
ColorScheme colorScheme(const QWidget* widget);

QPalette palette(ColorScheme scheme);
// Fusion, the scheme's palette and the body font, application-wide. On a change of scheme the colours open
// windows were given from the old one are replaced by the new one's, so they re-colour at once.
void apply(ColorScheme scheme);

// The label colours of a palette: primary text and the dimmer secondary text.
QColor primary(const QPalette& palette);
QColor secondary(const QPalette& palette);

QColor withOpacity(QColor color, qreal opacity);
// The colour a fraction `t` of the way from `from` to `to`, alpha included.
QColor blend(const QColor& from, const QColor& to, qreal t);

// Whether a widget should draw its focus ring: it has the focus and the window reached it by keyboard.
bool showsFocusRing(const QWidget* widget);

// Text styles of the interface, in the sizes the layouts are measured in (pixels).
enum class TextStyle {
    largeTitle,
    title,
    title2,
    title3,
    headline,
    body,
    callout,
    subheadline,
    footnote,
    caption,
    caption2
};
QFont font(TextStyle style);
QFont font(TextStyle style, QFont::Weight weight);

}  // namespace Theme
}  // namespace tarnwick
