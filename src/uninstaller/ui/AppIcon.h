#pragma once
#include <QPixmap>
#include <QString>

namespace tarnwick {

// The picture an application shows for itself: the image its bundle names in "CFBundleIconFile", read
// from Contents/Resources when it is a plain name of a regular file under a size cap and an image Qt can
// decode, else a generic application icon.
struct AppIcon {
    static constexpr qint64 largestIconFileBytes = 16 * 1024 * 1024;

    QPixmap pixmap;
    bool fromBundle = false;

    // Fitted into a `side` x `side` square, aspect ratio kept.
    static AppIcon of(const QString& bundlePath, int side, qreal devicePixelRatio = 1);
};

}  // namespace tarnwick
