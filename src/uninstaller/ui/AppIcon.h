#pragma once
#include <QColor>
#include <QPixmap>
#include <QString>

namespace tarnwick {

namespace AppInventory {
struct AppRecord;
}

// The picture an application shows for itself: the image its bundle names in "CFBundleIconFile", read
// from Contents/Resources when it is a plain name of a regular file under a size cap and an image Qt can
// decode, else a generic application icon.
struct AppIcon {
    static constexpr qint64 largestIconFileBytes = 16 * 1024 * 1024;

    QPixmap pixmap;
    bool fromBundle = false;

    // Fitted into a `side` x `side` square, aspect ratio kept; the generic icon is drawn in `genericColour`.
    static AppIcon of(const QString& bundlePath, int side, qreal devicePixelRatio = 1,
                      const QColor& genericColour = Qt::gray);
    // A bundle's image as above; for the apps of a Linux desktop, the icon their launcher entry names: a
    // file, an icon of the desktop's theme, or one a Flatpak app exported beside its entry.
    static AppIcon of(const AppInventory::AppRecord& app, int side, qreal devicePixelRatio = 1,
                      const QColor& genericColour = Qt::gray);
};

}  // namespace tarnwick
