/*
 * Looks for a tray in two places in turn: the StatusNotifier watcher on D-Bus, then the owner of
 * the X tray selection. The constructor subscribes to the bus so that changed() fires when the
 * watcher service appears or reports a host. The signal carries no answer, so a listener has to
 * call available() again. Results are not cached: a query waits for replies from the bus or the X
 * server.
 */
#include "platform/gui/TrayPresence.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSystemTrayIcon>

#include <xcb/xcb.h>

#include <cstdlib>

namespace tarnwick {

namespace {

const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");

// The X screen the connection opened: the number after the display's dot, 0 without one.
int screenNumber()
{
    // The dot is searched from the last colon on, so dots in a host name do not count: "a.b:0.1"
    // gives 1, ":0" gives 0.
    const QByteArray display = qgetenv("DISPLAY");
    const qsizetype colon = display.lastIndexOf(':');
    const qsizetype dot = display.indexOf('.', colon < 0 ? 0 : colon);
    return dot < 0 ? 0 : std::atoi(display.constData() + dot + 1);
}

}  // namespace

TrayPresence::TrayPresence(QObject* parent) : TrayPresence(QDBusConnection::sessionBus(), parent) {}

TrayPresence::TrayPresence(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus))
{
    // Without a bus, watcher_ stays null and changed() is never emitted.
    if (!bus_.isConnected())
        return;
    watcher_ = new QDBusServiceWatcher(watcherService, bus_, QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, &TrayPresence::changed);
    // A watcher often comes up before its host registers.
    bus_.connect(watcherService, watcherPath, watcherService, QStringLiteral("StatusNotifierHostRegistered"), this,
                 SIGNAL(changed()));
}

bool TrayPresence::statusNotifierHost() const
{
    // The connection is tested first because interface() is null on a disconnected bus. Looking up
    // the name then spares a property call, which may block for two seconds, when no watcher runs.
    if (!bus_.isConnected() || !bus_.interface()->isServiceRegistered(watcherService))
        return false;
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcherService, watcherPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << watcherService << QStringLiteral("IsStatusNotifierHostRegistered");
    const QDBusMessage reply = bus_.call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    // Get returns its value inside a D-Bus variant. An answer of another type casts to an empty
    // one and reads as false.
    return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toBool();
}

bool TrayPresence::xembedTray() const
{
    // The X11 interface is null when Qt runs on another platform such as Wayland, and the answer
    // is then no.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screenNumber());
    // The argument 1 asks only for an existing atom. If nobody has named this selection yet, the
    // reply holds XCB_ATOM_NONE and there can be no owner. The caller must free xcb replies.
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, name.size(), name.constData()), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

bool TrayPresence::available() const
{
    // Without a session bus the choice Qt fixes cannot be a D-Bus tray, so its own check does no harm.
    if (!bus_.isConnected())
        return QSystemTrayIcon::isSystemTrayAvailable();
    return statusNotifierHost() || xembedTray();
}

}  // namespace tarnwick
