#include "core/ui/Symbols.h"

#include <QApplication>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QStandardPaths>
#include <QStyle>

#include <algorithm>
#include <mutex>

namespace tarnwick::Symbols {

namespace {

struct Entry {
    const char* themeName;
    QStyle::StandardPixmap fallback;
    const char* badgeName = nullptr;  // a smaller icon set into the lower trailing corner
};

const QHash<QString, Entry>& table()
{
    static const QHash<QString, Entry> entries = {
        {"app", {"application-x-executable-symbolic", QStyle::SP_ComputerIcon}},
        {"app.gift", {"emblem-favorite-symbolic", QStyle::SP_DialogYesButton}},
        {"archivebox", {"media-zip-symbolic", QStyle::SP_DirClosedIcon}},
        {"circle.lefthalf.filled", {"display-brightness-symbolic", QStyle::SP_DesktopIcon}},
        {"moon.fill", {"weather-clear-night-symbolic", QStyle::SP_DesktopIcon}},
        {"sun.max.fill", {"weather-clear-symbolic", QStyle::SP_DesktopIcon}},
        {"arrow.down", {"go-down-symbolic", QStyle::SP_ArrowDown}},
        {"arrow.down.circle.fill", {"go-down-symbolic", QStyle::SP_ArrowDown}},
        {"arrow.down.forward.circle", {"go-down-symbolic", QStyle::SP_ArrowDown}},
        {"arrow.down.right", {"go-down-symbolic", QStyle::SP_ArrowDown}},
        {"arrow.triangle.2.circlepath", {"view-refresh-symbolic", QStyle::SP_BrowserReload}},
        {"arrow.up.circle.fill", {"go-up-symbolic", QStyle::SP_ArrowUp}},
        {"arrow.up.forward.circle", {"go-up-symbolic", QStyle::SP_ArrowUp}},
        {"arrow.up.right", {"go-up-symbolic", QStyle::SP_ArrowUp}},
        {"chart.line.uptrend.xyaxis", {"power-profile-performance-symbolic", QStyle::SP_FileDialogDetailedView}},
        {"chart.xyaxis.line", {"power-profile-performance-symbolic", QStyle::SP_FileDialogDetailedView}},
        {"checkmark", {"object-select-symbolic", QStyle::SP_DialogApplyButton}},
        {"checkmark.circle.fill", {"emblem-ok-symbolic", QStyle::SP_DialogApplyButton}},
        {"checkmark.seal", {"emblem-default-symbolic", QStyle::SP_DialogApplyButton}},
        {"checkmark.shield", {"security-high-symbolic", QStyle::SP_DialogApplyButton}},
        {"checkmark.square.fill", {"checkbox-checked-symbolic", QStyle::SP_DialogApplyButton}},
        {"chevron.down", {"pan-down-symbolic", QStyle::SP_ArrowDown}},
        {"chevron.left", {"pan-start-symbolic", QStyle::SP_ArrowLeft}},
        {"chevron.right", {"pan-end-symbolic", QStyle::SP_ArrowRight}},
        {"clock", {"appointment-soon-symbolic", QStyle::SP_BrowserReload}},
        {"clock.arrow.circlepath", {"document-open-recent-symbolic", QStyle::SP_BrowserReload}},
        {"doc", {"text-x-generic-symbolic", QStyle::SP_FileIcon}},
        {"exclamationmark.circle.fill", {"dialog-error-symbolic", QStyle::SP_MessageBoxCritical}},
        {"exclamationmark.triangle", {"dialog-warning-symbolic", QStyle::SP_MessageBoxWarning}},
        {"exclamationmark.triangle.fill", {"dialog-warning-symbolic", QStyle::SP_MessageBoxWarning}},
        {"externaldrive", {"drive-harddisk-usb-symbolic", QStyle::SP_DriveHDIcon}},
        {"externaldrive.badge.exclamationmark",
         {"drive-harddisk-symbolic", QStyle::SP_DriveHDIcon, "dialog-warning-symbolic"}},
        {"externaldrive.badge.plus", {"drive-removable-media-symbolic", QStyle::SP_DriveHDIcon}},
        {"film", {"video-x-generic-symbolic", QStyle::SP_MediaPlay}},
        {"folder", {"folder-symbolic", QStyle::SP_DirIcon}},
        {"gearshape", {"emblem-system-symbolic", QStyle::SP_FileDialogDetailedView}},
        {"gift", {"emblem-favorite-symbolic", QStyle::SP_DialogYesButton}},
        {"globe", {"web-browser-symbolic", QStyle::SP_DriveNetIcon}},
        {"hammer", {"applications-engineering-symbolic", QStyle::SP_ComputerIcon}},
        {"hand.point.up.left.fill", {"input-touchpad-symbolic", QStyle::SP_ArrowUp}},
        {"hand.raised", {"changes-prevent-symbolic", QStyle::SP_MessageBoxWarning}},
        {"image", {"image-x-generic-symbolic", QStyle::SP_FileIcon}},
        {"info.circle", {"dialog-information-symbolic", QStyle::SP_MessageBoxInformation}},
        {"internaldrive", {"drive-harddisk-symbolic", QStyle::SP_DriveHDIcon}},
        {"internaldrive.badge.arrow.left", {"drive-harddisk-system-symbolic", QStyle::SP_DriveHDIcon}},
        {"list.bullet.rectangle", {"view-list-bullet-symbolic", QStyle::SP_FileDialogListView}},
        {"lock", {"changes-prevent-symbolic", QStyle::SP_MessageBoxWarning}},
        {"lock.fill", {"system-lock-screen-symbolic", QStyle::SP_MessageBoxWarning}},
        {"lock.shield", {"security-high-symbolic", QStyle::SP_MessageBoxWarning}},
        {"macwindow", {"window-new-symbolic", QStyle::SP_TitleBarNormalButton}},
        {"magnifyingglass", {"edit-find-symbolic", QStyle::SP_FileDialogContentsView}},
        {"minus.square.fill", {"checkbox-mixed-symbolic", QStyle::SP_TitleBarMinButton}},
        {"paintpalette", {"applications-graphics-symbolic", QStyle::SP_FileIcon}},
        {"power", {"system-shutdown-symbolic", QStyle::SP_BrowserStop}},
        // A ring with the mark: the dialog icon's filled diamond reads as the replacement glyph at text size.
        {"questionmark.circle", {"help-browser-symbolic", QStyle::SP_MessageBoxQuestion}},
        {"shippingbox", {"package-x-generic-symbolic", QStyle::SP_DirIcon}},
        {"sparkles", {"starred-symbolic", QStyle::SP_DialogYesButton}},
        {"sparkles.rectangle.stack", {"edit-clear-all-symbolic", QStyle::SP_DialogResetButton}},
        {"square", {"checkbox-symbolic", QStyle::SP_TitleBarNormalButton}},
        {"square.grid.2x2", {"view-app-grid-symbolic", QStyle::SP_FileDialogListView}},
        {"trash", {"user-trash-symbolic", QStyle::SP_TrashIcon}},
        {"trash.slash", {"user-trash-full-symbolic", QStyle::SP_TrashIcon}},
        {"trash.slash.circle.fill", {"user-trash-full-symbolic", QStyle::SP_TrashIcon}},
        {"tray", {"mail-read-symbolic", QStyle::SP_DirOpenIcon}},
        {"xmark", {"window-close-symbolic", QStyle::SP_DialogCloseButton}},
        {"xmark.circle", {"process-stop-symbolic", QStyle::SP_DialogCancelButton}},
        {"xmark.circle.fill", {"process-stop-symbolic", QStyle::SP_DialogCancelButton}},
    };
    return entries;
}

// A desktop theme may lack the symbolic icons; Adwaita (a package the application depends on) fills in.
// Without a desktop platform theme (offscreen, minimal) Qt searches no icon folders at all, so the
// XDG ones are added.
void ensureFallbackTheme()
{
    static std::once_flag once;
    std::call_once(once, [] {
        QStringList paths = QIcon::themeSearchPaths();
        const QStringList xdg = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                                          QStandardPaths::LocateDirectory);
        for (const QString& dir : xdg) {
            if (!paths.contains(dir))
                paths.append(dir);
        }
        QIcon::setThemeSearchPaths(paths);
        if (QIcon::fallbackThemeName() != u"Adwaita")
            QIcon::setFallbackThemeName(QStringLiteral("Adwaita"));
        if (QIcon::themeName().isEmpty())
            QIcon::setThemeName(QStringLiteral("Adwaita"));
    });
}

}  // namespace

QString themeIconName(const QString& symbol)
{
    const auto it = table().constFind(symbol);
    return it == table().constEnd() ? QString() : QString::fromLatin1(it->themeName);
}

QString badgeIconName(const QString& symbol)
{
    const auto it = table().constFind(symbol);
    return it == table().constEnd() || !it->badgeName ? QString() : QString::fromLatin1(it->badgeName);
}

QIcon icon(const QString& symbol)
{
    ensureFallbackTheme();
    const auto it = table().constFind(symbol);
    if (it != table().constEnd()) {
        QIcon themed = QIcon::fromTheme(QString::fromLatin1(it->themeName));
        if (!themed.isNull())
            return themed;
        if (auto* style = QApplication::style())
            return style->standardIcon(it->fallback);
    }
    if (auto* style = QApplication::style())
        return style->standardIcon(QStyle::SP_FileIcon);
    return {};
}

QPixmap pixmap(const QString& symbol, int side, const QColor& color, qreal devicePixelRatio)
{
    const int device = std::max(1, qRound(side * devicePixelRatio));
    QImage image(device, device, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        icon(symbol).paint(&p, QRect(0, 0, device, device));
        if (const QString badge = badgeIconName(symbol); !badge.isEmpty()) {
            // Clear a disc in the corner so the badge stands apart from the base icon.
            const int side = std::max(1, device * 11 / 20);
            const QRect corner(device - side, device - side, side, side);
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawEllipse(corner.adjusted(-device / 16, -device / 16, 0, 0));
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            QIcon::fromTheme(badge).paint(&p, corner);
        }
        // Keep the icon's shape, take the colour asked for.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(image.rect(), color);
    }
    QPixmap result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(devicePixelRatio);
    return result;
}

void setSymbol(QLabel* label, const QString& symbol, int side, const QColor& color)
{
    label->setPixmap(pixmap(symbol, side, color, label->devicePixelRatioF()));
    label->setFixedSize(side, side);
    label->setProperty("symbol", symbol);
    label->setProperty("symbolColor", color);
}

}  // namespace tarnwick::Symbols
