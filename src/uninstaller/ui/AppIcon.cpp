#include "uninstaller/ui/AppIcon.h"

#include "core/ui/Symbols.h"
#include "apps/AppBundle.h"
#include "platform/fs/StoredFile.h"
#include "uninstaller/AppInventory.h"

#include <QBuffer>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>

namespace tarnwick {
namespace {

// Icon files hold several sizes; decoding is capped so a file that claims a huge picture cannot eat memory.
constexpr int largestDecodedSide = 1024;

QImage decoded(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > largestDecodedSide || size.height() > largestDecodedSide))
        reader.setScaledSize(size.scaled(largestDecodedSide, largestDecodedSide, Qt::KeepAspectRatio));
    return reader.read();
}

QImage bundleImage(const QString& bundlePath)
{
    const auto bundle = AppBundle::open(bundlePath);
    if (!bundle)
        return {};
    auto name = bundle->plainName(QStringLiteral("CFBundleIconFile"));
    if (!name)
        return {};
    if (QFileInfo(*name).suffix().isEmpty())
        *name += QStringLiteral(".icns");
    const auto bytes = bundle->resource(*name, AppIcon::largestIconFileBytes);
    return bytes ? decoded(*bytes) : QImage();
}

QImage readImage(const QString& path)
{
    const auto bytes = StoredFile::read(path, AppIcon::largestIconFileBytes);
    return bytes ? decoded(*bytes) : QImage();
}

// The icon a launcher entry names: an absolute file, the theme's icon, or one exported beside the entry
// (".../share/applications/x.desktop" has its icons in ".../share/icons/hicolor").
QPixmap entryIcon(const AppInventory::AppRecord& app, int pixels)
{
    const QString name = app.source.icon;
    if (name.isEmpty())
        return {};
    if (name.startsWith(u'/')) {
        const QImage image = readImage(name);
        return image.isNull()
                   ? QPixmap()
                   : QPixmap::fromImage(image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    if (name.contains(u'/'))
        return {};
    if (QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name).pixmap(pixels, pixels);
    const QString entry = app.source.desktopEntry;
    const qsizetype at = entry.lastIndexOf(QLatin1String("/applications/"));
    if (at < 0)
        return {};
    const QString hicolor = entry.left(at) + QStringLiteral("/icons/hicolor/");
    for (const char* size : {"scalable", "512x512", "256x256", "128x128", "96x96", "64x64", "48x48"})
        for (const char* suffix : {".svg", ".png"}) {
            const QString file =
                hicolor + QLatin1String(size) + QStringLiteral("/apps/") + name + QLatin1String(suffix);
            if (!QFileInfo::exists(file))
                continue;
            const QImage image = readImage(file);
            if (!image.isNull())
                return QPixmap::fromImage(image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
    return {};
}

}  // namespace

AppIcon AppIcon::of(const AppInventory::AppRecord& app, int side, qreal devicePixelRatio, const QColor& genericColour)
{
    if (app.source.kind == AppInventory::AppKind::bundle)
        return of(app.url, side, devicePixelRatio, genericColour);
    AppIcon icon;
    const int pixels = qRound(side * devicePixelRatio);
    icon.pixmap = entryIcon(app, pixels);
    if (icon.pixmap.isNull()) {
        icon.pixmap = Symbols::pixmap(QStringLiteral("app"), side, genericColour, devicePixelRatio);
        return icon;
    }
    icon.fromBundle = true;
    icon.pixmap.setDevicePixelRatio(devicePixelRatio);
    return icon;
}

AppIcon AppIcon::of(const QString& bundlePath, int side, qreal devicePixelRatio, const QColor& genericColour)
{
    const int pixels = qRound(side * devicePixelRatio);
    AppIcon icon;
    if (const QImage image = bundleImage(bundlePath); !image.isNull()) {
        icon.pixmap = QPixmap::fromImage(image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        icon.fromBundle = true;
        icon.pixmap.setDevicePixelRatio(devicePixelRatio);
    } else {
        icon.pixmap = Symbols::pixmap(QStringLiteral("app"), side, genericColour, devicePixelRatio);
    }
    return icon;
}

}  // namespace tarnwick
