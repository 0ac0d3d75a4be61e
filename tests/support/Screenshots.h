#pragma once
#include <QDir>
#include <QImage>
#include <QPainter>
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

// Writes `image` as <folder>/<name>.png and prints its path; false, with the path on stderr, when it cannot.
inline bool writeScreenshot(const QImage& image, const QString& folder, const QString& name)
{
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    if (!image.save(path)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

}  // namespace tarnwick::test
