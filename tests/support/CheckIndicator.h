#pragma once

#include <QCheckBox>
#include <QColor>
#include <QHash>
#include <QAbstractButton>
#include <QImage>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSlider>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

namespace tarnwick::test {

// WCAG 2 relative luminance of an sRGB colour (its alpha ignored).
inline double relativeLuminance(const QColor& colour)
{
    const auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

// WCAG 2 contrast ratio, 1 to 21: at least 4.5 for text, 3 for the parts of a control.
inline double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A picture of `window` as the screen shows it.
inline QImage pictureOf(QWidget& window)
{
    return window.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The mean colour of the sides of `r` in `image`, its corners left out.
inline QColor ringColour(const QImage& image, const QRect& r)
{
    double red = 0, green = 0, blue = 0;
    int count = 0;
    const auto add = [&](int x, int y) {
        const QRgb p = image.pixel(x, y);
        red += qRed(p);
        green += qGreen(p);
        blue += qBlue(p);
        ++count;
    };
    for (int x = r.left() + 2; x <= r.right() - 2; ++x) {
        add(x, r.top());
        add(x, r.bottom());
    }
    for (int y = r.top() + 2; y <= r.bottom() - 2; ++y) {
        add(r.left(), y);
        add(r.right(), y);
    }
    if (count == 0)
        return {};
    return QColor(int(std::lround(red / count)), int(std::lround(green / count)), int(std::lround(blue / count)));
}

// The contrast ratio between the drawn frame of a check box's indicator and the pixels just outside it, in a
// picture of `window` (the box's window).
inline double indicatorFrameContrast(QCheckBox& box, QWidget& window)
{
    const QImage image = pictureOf(window);
    const qreal scale = image.devicePixelRatio();
    QStyleOptionButton option;
    option.initFrom(&box);
    option.text = box.text();
    option.icon = box.icon();
    option.iconSize = box.iconSize();
    const QRect local = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
    const QRect rect(box.mapTo(&window, local.topLeft()) * scale, local.size() * scale);
    return contrastRatio(ringColour(image, rect), ringColour(image, rect.adjusted(-2, -2, 2, 2)));
}

// The colours of a widget's text as drawn in `window`'s picture: the background is the commonest colour inside
// the widget's `area` (its own coordinates), the text the pixel there that stands out most from it. Glyph edges
// blend into the background, so the text colour is the one its solid strokes show.
inline std::pair<QColor, QColor> drawnTextAndBackground(QWidget& widget, QWidget& window, const QRect& area)
{
    const QImage image = pictureOf(window);
    const qreal scale = image.devicePixelRatio();
    const QRect rect(widget.mapTo(&window, area.topLeft()) * scale, area.size() * scale);
    QHash<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    QColor text = QColor(background);
    double best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (const double ratio = contrastRatio(QColor(it.key()), QColor(background)); ratio > best) {
            best = ratio;
            text = QColor(it.key());
        }
    return {text, QColor(background)};
}

// The contrast ratio between a scroll bar's handle and its groove beside the handle, in a picture of `window`:
// the colours at the middle of each.
inline double scrollBarHandleContrast(QScrollBar& bar, QWidget& window, const QImage& image)
{
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.subControls = QStyle::SC_All;
    option.orientation = bar.orientation();
    option.minimum = bar.minimum();
    option.maximum = bar.maximum();
    option.sliderPosition = bar.sliderPosition();
    option.sliderValue = bar.value();
    option.singleStep = bar.singleStep();
    option.pageStep = bar.pageStep();
    option.upsideDown = bar.invertedAppearance();
    if (bar.orientation() == Qt::Horizontal)
        option.state |= QStyle::State_Horizontal;
    const auto rectOf = [&](QStyle::SubControl part) {
        return bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, part, &bar);
    };
    const QRect handle = rectOf(QStyle::SC_ScrollBarSlider);
    const QRect before = rectOf(QStyle::SC_ScrollBarSubPage), after = rectOf(QStyle::SC_ScrollBarAddPage);
    const QRect groove = before.width() * before.height() > after.width() * after.height() ? before : after;
    const qreal scale = image.devicePixelRatio();
    const auto colourAt = [&](const QRect& r) { return QColor(image.pixel(bar.mapTo(&window, r.center()) * scale)); };
    return contrastRatio(colourAt(handle), colourAt(groove));
}

// The shown, enabled buttons below `root` (check boxes and tool buttons included) whose strokes stand out from
// what they are drawn on by less than `minimum` in `window`'s picture, each as its name, its colours and the
// ratio. A disabled control is left out: it is meant to recede.
inline QStringList controlsBelowContrast(QWidget& root, QWidget& window, double minimum = 3.0, int* measured = nullptr)
{
    QStringList low;
    int count = 0;
    // Drawing a window that is not shown lays it out first: only then do its controls have their places.
    const QImage image = pictureOf(window);
    // Where `control` is drawn in the window, when it is drawn whole and can be used: one scrolled out of its
    // view, even in part, is not drawn where it lies.
    const auto drawnWhole = [&](QWidget* control) -> std::optional<QRect> {
        if (control->window() != window.window() || !control->isVisibleTo(&window) || !control->isEnabled() ||
            control->width() < 4 || control->height() < 4)
            return std::nullopt;
        QRect shown = control->rect();
        for (QWidget* w = control; w != &window && w->parentWidget(); w = w->parentWidget())
            shown = QRect(w->mapToParent(shown.topLeft()), shown.size()).intersected(w->parentWidget()->rect());
        if (shown.size() != control->size())
            return std::nullopt;
        return shown;
    };
    for (QAbstractButton* control : root.findChildren<QAbstractButton*>()) {
        const std::optional<QRect> shown = drawnWhole(control);
        if (!shown)
            continue;
        ++count;
        const auto [stroke, background] = drawnTextAndBackground(window, window, *shown);
        if (const double ratio = contrastRatio(stroke, background); ratio < minimum)
            low << QStringLiteral("%1 %2 on %3 (%4:1)")
                       .arg(control->objectName(), stroke.name(), background.name(), QString::number(ratio, 'f', 2));
    }
    // A scroll bar that can scroll: its handle against the groove, which shows that there is more.
    for (QScrollBar* bar : root.findChildren<QScrollBar*>()) {
        if (bar->minimum() == bar->maximum() || !drawnWhole(bar))
            continue;
        ++count;
        QWidget* named = bar->parentWidget();
        while (named && (named->objectName().isEmpty() || named->objectName().startsWith(QLatin1String("qt_"))))
            named = named->parentWidget();
        if (const double ratio = scrollBarHandleContrast(*bar, window, image); ratio < minimum)
            low << QStringLiteral("%1 scroll bar handle (%2:1)")
                       .arg(named ? named->objectName() : QString(), QString::number(ratio, 'f', 2));
    }
    if (measured)
        *measured = count;
    return low;
}

// Each control of `window` that reads below 3:1 in its picture, said on stderr under the picture's `name`; how
// many there are, for a screenshot program to count as failures.
inline int reportControlsBelowContrast(QWidget& window, const QString& name)
{
    const QStringList low = controlsBelowContrast(window, window);
    for (const QString& line : low)
        std::fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(line));
    return int(low.size());
}

}  // namespace tarnwick::test
