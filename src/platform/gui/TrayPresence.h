#pragma once
#include <QDBusConnection>
#include <QObject>

class QDBusServiceWatcher;

namespace tarnwick {

// Whether the desktop has a system tray to take an icon: a StatusNotifierItem host registered with the
// watcher on the session bus, or an XEmbed tray owning the X selection of the screen. Found without asking
// Qt's tray, which picks the protocol at its first question and keeps it for the process: asked before a
// D-Bus tray is up, it would never talk to one.
class TrayPresence : public QObject {
    Q_OBJECT
public:
    explicit TrayPresence(QObject* parent = nullptr);
    // `bus` stands for the session bus; a disconnected one means there is none.
    TrayPresence(QDBusConnection bus, QObject* parent);

    static inline const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");

    // Whether a tray of either kind is there now; without a session bus, what Qt's own check says.
    bool available() const;
    // A StatusNotifier watcher with a host registered, on the bus.
    bool statusNotifierHost() const;
    // An X tray owning the selection of this screen.
    bool xembedTray() const;

signals:
    // A D-Bus tray may have appeared; `available()` says whether it did.
    void changed();

private:
    QDBusConnection bus_;
    QDBusServiceWatcher* watcher_ = nullptr;
};

}  // namespace tarnwick
