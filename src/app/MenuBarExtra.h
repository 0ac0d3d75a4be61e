#pragma once
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace tarnwick {

class MenuBarPanelView;

// The tray form of the menu-bar extra: an icon whose click shows the panel as a popup under it, and a
// context menu with the panel's commands. Without a system tray no icon is made until one appears: a tray
// often starts after the applications of a session.
class MenuBarExtra : public QObject {
    Q_OBJECT
public:
    // `panel` is shown as a frameless popup and owned by the extra; `contextMenu` may be null; without
    // `trayAvailable` the desktop is asked (TrayPresence).
    MenuBarExtra(MenuBarPanelView* panel, QMenu* contextMenu, QObject* parent = nullptr,
                 std::function<bool()> trayAvailable = {});
    ~MenuBarExtra() override;

    // How often a missing tray is looked for again.
    static constexpr int trayWatchMilliseconds = 2000;

    QSystemTrayIcon* trayIcon() const { return tray_; }
    MenuBarPanelView* panel() const { return panel_; }

    // Under the icon, centred on it; at the cursor when the icon has no geometry; kept inside `screen`.
    static QPoint popupPosition(const QRect& iconGeometry, const QPoint& cursor, const QSize& panelSize,
                                const QRect& screen);
    void showPanel();

signals:
    void trayIconCreated();

private:
    bool installTray();

    MenuBarPanelView* panel_;
    QMenu* contextMenu_;
    std::function<bool()> trayAvailable_;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer* trayWatch_ = nullptr;
};

}  // namespace tarnwick
