#pragma once
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <functional>

class QMenu;
class QSystemTrayIcon;

namespace tarnwick {

class MenuBarPanelView;

// The tray form of the menu-bar extra: an icon whose click shows the panel as a popup under it, and a
// context menu with the panel's commands. Without a system tray nothing is made.
class MenuBarExtra : public QObject {
    Q_OBJECT
public:
    // `panel` is shown as a frameless popup and owned by the extra; `contextMenu` may be null.
    MenuBarExtra(MenuBarPanelView* panel, QMenu* contextMenu, QObject* parent = nullptr,
                 std::function<bool()> trayAvailable = {});
    ~MenuBarExtra() override;

    QSystemTrayIcon* trayIcon() const { return tray_; }
    MenuBarPanelView* panel() const { return panel_; }

    // Under the icon, centred on it; at the cursor when the icon has no geometry; kept inside `screen`.
    static QPoint popupPosition(const QRect& iconGeometry, const QPoint& cursor, const QSize& panelSize,
                                const QRect& screen);
    void showPanel();

private:
    MenuBarPanelView* panel_;
    QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace tarnwick
