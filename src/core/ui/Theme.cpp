#include "core/ui/Theme.h"

#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QProxyStyle>
#include <QRegularExpression>
#include <QStyleFactory>
#include <QStyleOption>
#include <QWidget>

#include <algorithm>
#include <array>

namespace tarnwick::Theme {
namespace {

// The colours of a scheme that views hand to widgets, in a fixed order of roles.
using RoleColors = std::array<QColor, 13>;
RoleColors roleColors(ColorScheme scheme)
{
    const QPalette p = palette(scheme);
    return {p.color(QPalette::WindowText),
            p.color(QPalette::Window),
            p.color(QPalette::Base),
            p.color(QPalette::AlternateBase),
            p.color(QPalette::Button),
            p.color(QPalette::Mid),
            p.color(QPalette::Midlight),
            p.color(QPalette::Dark),
            brandAccent(scheme),
            orange(scheme),
            green(scheme),
            red(scheme),
            destructiveText(scheme)};
}

// A colour of one of the old scheme's roles (at any opacity) as the same role's colour of the new one.
QColor translated(const QColor& color, const RoleColors& before, const RoleColors& after)
{
    if (!color.isValid())
        return color;
    for (size_t i = 0; i < before.size(); ++i) {
        if (before[i].rgb() != color.rgb())
            continue;
        QColor mapped = after[i];
        mapped.setAlpha(color.alpha());
        return mapped;
    }
    return color;
}

// Views give widgets colours of the scheme they were built in; on a switch each such colour becomes the same
// role's colour of the new scheme: text colours, symbol tints, panel fills and the colours of style sheets.
void recolorWidgets(ColorScheme from, ColorScheme to)
{
    static const QRegularExpression hex(QStringLiteral("#(?:[0-9a-fA-F]{8}|[0-9a-fA-F]{6})\\b"));
    const RoleColors before = roleColors(from);
    const RoleColors after = roleColors(to);
    const auto map = [&](const QColor& color) { return translated(color, before, after); };
    for (QWidget* widget : QApplication::allWidgets()) {
        if (widget->testAttribute(Qt::WA_SetPalette)) {
            QPalette p = widget->palette();
            bool changed = false;
            for (int g = 0; g < QPalette::NColorGroups; ++g) {
                for (int r = 0; r < QPalette::NColorRoles; ++r) {
                    const auto group = QPalette::ColorGroup(g);
                    const auto role = QPalette::ColorRole(r);
                    if (!p.isBrushSet(group, role))
                        continue;
                    const QColor now = map(p.color(group, role));
                    if (now == p.color(group, role))
                        continue;
                    p.setColor(group, role, now);
                    changed = true;
                }
            }
            if (changed)
                widget->setPalette(p);
        }
        if (auto* panel = qobject_cast<RoundedPanel*>(widget))
            panel->setLook(map(panel->fill()), map(panel->border()), panel->radius());
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            const QString symbol = label->property("symbol").toString();
            const QVariant tint = label->property("symbolColor");
            if (!symbol.isEmpty() && tint.isValid())
                Symbols::setSymbol(label, symbol, label->width(), map(tint.value<QColor>()));
        }
        if (const QString sheet = widget->styleSheet(); sheet.contains(u'#')) {
            QString recolored;
            qsizetype done = 0;
            for (auto it = hex.globalMatch(sheet); it.hasNext();) {
                const QRegularExpressionMatch match = it.next();
                recolored += sheet.mid(done, match.capturedStart() - done);
                recolored += map(QColor::fromString(match.captured())).name(QColor::HexArgb);
                done = match.capturedEnd();
            }
            recolored += sheet.mid(done);
            if (recolored != sheet)
                widget->setStyleSheet(recolored);
        }
    }
}

// Fusion draws a check box's frame from the window colour darkened: dark grey on dark grey in the dark
// appearance, a pale grey on white in the light one (under 2:1), and all but transparent under a section's
// translucent tint. The frame takes a grey between the box's fill and its text instead, in both appearances.
class ThemeStyle : public QProxyStyle {
public:
    ThemeStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        const QPalette& p = option->palette;
        const bool focusRing = option->state.testFlags(State_HasFocus | State_KeyboardFocusChange);
        if (element != PE_IndicatorCheckBox || focusRing)
            return;
        // Over Fusion's own frame, in its geometry: a one-pixel line on the indicator's outer pixels.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->translate(0.5, 0.5);
        painter->setBrush(Qt::NoBrush);
        painter->setPen(controlPart(p));
        painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
        painter->restore();
    }

    // Fusion's scroll bar handle is the button colour on a groove of nearly the same: white on white in the
    // light appearance. The handle takes the colour of a control's parts instead, so it reads at 3:1.
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override
    {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        const auto* bar = qstyleoption_cast<const QStyleOptionSlider*>(option);
        if (control != CC_ScrollBar || !bar || !(bar->subControls & SC_ScrollBarSlider) || bar->minimum == bar->maximum)
            return;
        const QRect handle = subControlRect(control, option, SC_ScrollBarSlider, widget).adjusted(2, 2, -2, -2);
        if (handle.isEmpty())
            return;
        const bool pressed = bar->activeSubControls & SC_ScrollBarSlider && bar->state & State_Sunken;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->setPen(Qt::NoPen);
        painter->setBrush(pressed ? blend(controlPart(bar->palette), bar->palette.text().color(), 0.3)
                                  : controlPart(bar->palette));
        const qreal radius = std::min(handle.width(), handle.height()) / 2.0;
        painter->drawRoundedRect(QRectF(handle), radius, radius);
        painter->restore();
    }

private:
    // The colour of a control's drawn parts (a box's frame, a scroll bar's handle): a little past half way from
    // the fill to the text, which reaches 3:1 against the row, section or groove beneath in both appearances.
    static QColor controlPart(const QPalette& p) { return blend(p.base().color(), p.text().color(), 0.55); }
};

}  // namespace

QColor brandAccent(ColorScheme scheme)
{
    // A lake teal: white text reads on the light one, dark text on the dark one.
    static const QColor light(0x11, 0x7E, 0x8C);
    static const QColor dark(0x3F, 0xC1, 0xCF);
    return scheme == ColorScheme::dark ? dark : light;
}

QColor brandAccent(const QWidget* widget)
{
    return brandAccent(colorScheme(widget));
}

QColor orange(ColorScheme scheme)
{
    // Orange is also a text and a link colour: the light one is dark enough to read at 4:1 on the window.
    return scheme == ColorScheme::dark ? QColor(0xFF, 0x9F, 0x0A) : QColor(0xB8, 0x5C, 0x00);
}

QColor green(ColorScheme scheme)
{
    return scheme == ColorScheme::dark ? QColor(0x30, 0xD1, 0x58) : QColor(0x1E, 0x9E, 0x45);
}

QColor red(ColorScheme scheme)
{
    return scheme == ColorScheme::dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xE0, 0x2E, 0x24);
}

QColor destructiveText(ColorScheme scheme)
{
    // The button's face is a light grey in the dark appearance: the red must be light to read on it at 4.5:1.
    return scheme == ColorScheme::dark ? QColor(0xFF, 0xB3, 0xAD) : QColor(0xC0, 0x24, 0x1B);
}

ColorScheme colorScheme(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() < 128 ? ColorScheme::dark : ColorScheme::light;
}

ColorScheme colorScheme(const QWidget* widget)
{
    // A panel tinted with a see-through window colour (text colour at a few percent) says nothing of the
    // appearance by itself: what it is drawn over does.
    while (widget && widget->palette().color(QPalette::Window).alpha() < 255)
        widget = widget->parentWidget();
    return colorScheme(widget ? widget->palette() : QApplication::palette());
}

QPalette palette(ColorScheme scheme)
{
    const bool dark = scheme == ColorScheme::dark;
    const QColor window = dark ? QColor(0x1F, 0x1F, 0x21) : QColor(0xF5, 0xF5, 0xF7);
    const QColor base = dark ? QColor(0x28, 0x28, 0x2B) : QColor(0xFF, 0xFF, 0xFF);
    const QColor alternate = dark ? QColor(0x2E, 0x2E, 0x31) : QColor(0xF0, 0xF0, 0xF2);
    const QColor text = dark ? QColor(0xF2, 0xF2, 0xF5) : QColor(0x1D, 0x1D, 0x1F);
    const QColor button = dark ? QColor(0x3A, 0x3A, 0x3D) : QColor(0xFB, 0xFB, 0xFD);
    const QColor accent = brandAccent(scheme);

    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, alternate);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, withOpacity(text, 0.35));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, red(scheme));
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, dark ? QColor(0x10, 0x10, 0x10) : QColor(Qt::white));
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::LinkVisited, accent.darker(120));
    p.setColor(QPalette::Light, dark ? QColor(0x4A, 0x4A, 0x4E) : QColor(Qt::white));
    p.setColor(QPalette::Midlight, dark ? QColor(0x3A, 0x3A, 0x3D) : QColor(0xE4, 0xE4, 0xE7));
    p.setColor(QPalette::Mid, dark ? QColor(0x2C, 0x2C, 0x2F) : QColor(0xC4, 0xC4, 0xC8));
    p.setColor(QPalette::Dark, dark ? QColor(0x18, 0x18, 0x1A) : QColor(0x9C, 0x9C, 0xA0));
    p.setColor(QPalette::Shadow, QColor(0, 0, 0, dark ? 160 : 60));
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, withOpacity(text, 0.35));
    }
    p.setColor(QPalette::Disabled, QPalette::Highlight, withOpacity(accent, 0.4));
    return p;
}

void apply(ColorScheme scheme)
{
    const ColorScheme before = colorScheme(QApplication::palette());
    QApplication::setStyle(new ThemeStyle);
    QApplication::setPalette(palette(scheme));
    QApplication::setFont(font(TextStyle::body));
    if (before != scheme)
        recolorWidgets(before, scheme);
}

QColor primary(const QPalette& palette)
{
    return palette.color(QPalette::WindowText);
}

QColor secondary(const QPalette& palette)
{
    return withOpacity(palette.color(QPalette::WindowText), 0.6);
}

QColor withOpacity(QColor color, qreal opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QColor blend(const QColor& from, const QColor& to, qreal t)
{
    const QColor a = from.toRgb(), b = to.toRgb();
    return QColor::fromRgbF(
        float(a.redF() + (b.redF() - a.redF()) * t), float(a.greenF() + (b.greenF() - a.greenF()) * t),
        float(a.blueF() + (b.blueF() - a.blueF()) * t), float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

bool showsFocusRing(const QWidget* widget)
{
    return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

QFont font(TextStyle style)
{
    struct Spec {
        int pixels;
        QFont::Weight weight;
    };
    Spec spec{13, QFont::Normal};
    switch (style) {
    case TextStyle::largeTitle: spec = {26, QFont::Normal}; break;
    case TextStyle::title: spec = {22, QFont::Normal}; break;
    case TextStyle::title2: spec = {17, QFont::Normal}; break;
    case TextStyle::title3: spec = {15, QFont::Normal}; break;
    case TextStyle::headline: spec = {13, QFont::DemiBold}; break;
    case TextStyle::body: spec = {13, QFont::Normal}; break;
    case TextStyle::callout: spec = {12, QFont::Normal}; break;
    case TextStyle::subheadline: spec = {11, QFont::Normal}; break;
    case TextStyle::footnote: spec = {10, QFont::Normal}; break;
    case TextStyle::caption: spec = {10, QFont::Normal}; break;
    case TextStyle::caption2: spec = {10, QFont::Normal}; break;
    }
    QFont f = QApplication::font();
    f.setPixelSize(spec.pixels);
    f.setWeight(spec.weight);
    return f;
}

QFont font(TextStyle style, QFont::Weight weight)
{
    QFont f = font(style);
    f.setWeight(weight);
    return f;
}

}  // namespace tarnwick::Theme
