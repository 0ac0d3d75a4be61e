#pragma once

#include <QCheckBox>
#include <QImage>
#include <QStyle>
#include <QStyleOptionButton>

#include <cmath>

namespace tarnwick::test {

// How far the drawn frame of a check box's indicator stands out in luminance (0..255) from the pixels just
// outside it, in a picture of `window` (the box's window, drawn as the screen shows it).
inline double indicatorFrameContrast(QCheckBox& box, QWidget& window)
{
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal scale = image.devicePixelRatio();
    QStyleOptionButton option;
    option.initFrom(&box);
    option.text = box.text();
    option.icon = box.icon();
    option.iconSize = box.iconSize();
    const QRect local = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
    const QRect rect(box.mapTo(&window, local.topLeft()) * scale, local.size() * scale);
    const auto luminance = [&](int x, int y) {
        const QRgb p = image.pixel(x, y);
        return 0.2126 * qRed(p) + 0.7152 * qGreen(p) + 0.0722 * qBlue(p);
    };
    // The mean over the sides of `r`, its corners left out.
    const auto ring = [&](const QRect& r) {
        double sum = 0;
        int count = 0;
        for (int x = r.left() + 2; x <= r.right() - 2; ++x) {
            sum += luminance(x, r.top()) + luminance(x, r.bottom());
            count += 2;
        }
        for (int y = r.top() + 2; y <= r.bottom() - 2; ++y) {
            sum += luminance(r.left(), y) + luminance(r.right(), y);
            count += 2;
        }
        return count ? sum / count : 0.0;
    };
    return std::abs(ring(rect) - ring(rect.adjusted(-2, -2, 2, 2)));
}

}  // namespace tarnwick::test
