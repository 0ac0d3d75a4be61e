#include "uninstaller/ui/AppIcon.h"

#include "core/ui/Symbols.h"
#include "platform/AppBundle.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>

namespace tarnwick {
namespace {

// Icon files hold several sizes; decoding is capped so a file that claims a huge picture cannot eat memory.
constexpr int largestDecodedSide = 1024;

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
    if (!bytes || bytes->isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > largestDecodedSide || size.height() > largestDecodedSide))
        reader.setScaledSize(size.scaled(largestDecodedSide, largestDecodedSide, Qt::KeepAspectRatio));
    return reader.read();
}

}  // namespace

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
