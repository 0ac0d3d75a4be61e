#include "app/MenuBarExtra.h"

#include "app/MenuBarPanelView.h"
#include "platform/gui/TrayPresence.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

namespace tarnwick {

MenuBarExtra::MenuBarExtra(MenuBarPanelView* panel, QMenu* contextMenu, QObject* parent,
                           std::function<bool()> trayAvailable)
    : QObject(parent), panel_(panel), contextMenu_(contextMenu), trayAvailable_(std::move(trayAvailable))
{
    panel_->setParent(nullptr);
    panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    if (!trayAvailable_) {
        auto* presence = new TrayPresence(this);
        trayAvailable_ = [presence] { return presence->available(); };
        connect(presence, &TrayPresence::changed, this, [this] {
            if (!tray_ && installTray() && trayWatch_)
                trayWatch_->stop();
        });
    }
    if (installTray())
        return;
    // Qt picks the tray it talks to at its first question about one, so nothing of it is asked until our
    // own checks find a tray. A D-Bus tray is also announced on the bus; an XEmbed one only shows here.
    trayWatch_ = new QTimer(this);
    trayWatch_->setInterval(trayWatchMilliseconds);
    connect(trayWatch_, &QTimer::timeout, this, [this] {
        if (installTray())
            trayWatch_->stop();
    });
    trayWatch_->start();
}

bool MenuBarExtra::installTray()
{
    if (!trayAvailable_())
        return false;
    tray_ = new QSystemTrayIcon(menuBarIcon(), this);
    tray_->setObjectName(QStringLiteral("mb.tray"));
    if (contextMenu_)
        tray_->setContextMenu(contextMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            showPanel();
    });
    tray_->show();
    emit trayIconCreated();
    return true;
}

MenuBarExtra::~MenuBarExtra()
{
    delete panel_;
}

QPoint MenuBarExtra::popupPosition(const QRect& iconGeometry, const QPoint& cursor, const QSize& panelSize,
                                   const QRect& screen)
{
    QPoint at = iconGeometry.isEmpty() ? cursor
                                       : QPoint(iconGeometry.left() + (iconGeometry.width() - panelSize.width()) / 2,
                                                iconGeometry.bottom() + 1);
    if (!screen.isEmpty()) {
        if (!iconGeometry.isEmpty() && at.y() + panelSize.height() > screen.bottom() + 1)
            at.setY(iconGeometry.top() - panelSize.height());  // a tray at the bottom: open upwards
        at.setX(std::clamp(at.x(), screen.left(), std::max(screen.left(), screen.right() + 1 - panelSize.width())));
        at.setY(std::clamp(at.y(), screen.top(), std::max(screen.top(), screen.bottom() + 1 - panelSize.height())));
    }
    return at;
}

void MenuBarExtra::showPanel()
{
    panel_->rebuild();
    const QRect icon = tray_ ? tray_->geometry() : QRect();
    const QPoint cursor = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(icon.isEmpty() ? cursor : icon.center());
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // The size it will show at: its hint is narrower than its fixed width, and a panel placed by the hint
    // ran off the right edge under a tray in the corner.
    panel_->adjustSize();
    panel_->move(popupPosition(icon, cursor, panel_->size(), area));
    panel_->show();
    panel_->activateWindow();
}

}  // namespace tarnwick
