#pragma once
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QString>
#include <QWidget>

#include <cstdio>

namespace tarnwick::test {

// The widget drawn on its window colour, as it shows on screen.
inline QImage renderedWidget(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(widget.palette().color(QPalette::Window));
    QPainter painter(&image);
    widget.render(&painter);
    return image;
}

// The window as the screen shows it: frame contents, child windows and popups included.
inline QImage grabbedWindow(QWidget& window)
{
    QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    return screen->grabWindow(window.winId()).toImage();
}

// "<state>-<lang>-<light|dark>", the name every screenshot program gives its pictures.
inline QString screenshotName(const QString& state, const QString& language, bool dark)
{
    return state + QLatin1Char('-') + language + (dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
}

// A picture of a single colour shows nothing: an unpainted window, a grab of the wrong window.
inline bool isOneColour(const QImage& image)
{
    if (image.isNull())
        return true;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb first = argb.pixel(0, 0);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x)
            if (line[x] != first)
                return false;
    }
    return true;
}

// Writes `image` as <folder>/<name>.png and prints its path; false, with the path on stderr, when it cannot
// or when the picture is empty or of one colour.
inline bool writeScreenshot(const QImage& image, const QString& folder, const QString& name)
{
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    if (isOneColour(image)) {
        std::fprintf(stderr, "%s would be empty or of one colour\n", qPrintable(path));
        return false;
    }
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace tarnwick::test
