#include "core/ui/ElidedLabel.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPixmap>

#include <gtest/gtest.h>

using namespace tarnwick;

// The underscore sits low in small fonts ("x86_64" must not read "x86 64"): the line is tall enough for it,
// and it is drawn, at every small size a caption uses.
TEST(ElidedLabel, AnUnderscoreIsDrawnAtSmallSizes)
{
    for (int pixels = 8; pixels <= 14; ++pixels) {
        SCOPED_TRACE(pixels);
        ElidedLabel label(QStringLiteral("x86_64"));
        QFont font = QApplication::font();
        font.setPixelSize(pixels);
        label.setFont(font);
        label.resize(label.sizeHint().width() + 20, label.sizeHint().height());
        const QImage image = label.grab().toImage();
        const QColor background = image.pixelColor(image.width() - 1, 0);
        const QFontMetrics metrics(font);
        const int from = metrics.horizontalAdvance(QStringLiteral("x86")) + 1;
        const int to = metrics.horizontalAdvance(QStringLiteral("x86_")) - 1;
        bool inked = false;
        for (int x = from; x < to && !inked; ++x)
            for (int y = 0; y < image.height() && !inked; ++y)
                inked = image.pixelColor(x, y) != background;
        EXPECT_TRUE(inked) << "height " << image.height() << ", font height " << metrics.height();
    }
}
