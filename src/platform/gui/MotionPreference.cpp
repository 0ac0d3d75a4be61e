#include "platform/gui/MotionPreference.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <mutex>

namespace tarnwick::MotionPreference {

namespace {

// The portal wraps the value in one or two variants depending on its version.
QVariant unwrapped(QVariant value)
{
    for (int i = 0; i < 3 && value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>(); ++i)
        value = value.value<QDBusVariant>().variant();
    return value;
}

bool askPortal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
    // Start-up must not wait on a portal that is slow to come up.
    return reduceMotionFrom(bus.call(call, QDBus::Block, 300));
}

}  // namespace

bool reduceMotionFrom(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    const QVariant value = unwrapped(reply.arguments().first());
    return value.userType() == QMetaType::Bool && !value.toBool();
}

bool reduceMotion()
{
    static std::once_flag once;
    static bool reduce = false;
    std::call_once(once, [] { reduce = askPortal(); });
    return reduce;
}

}  // namespace tarnwick::MotionPreference
