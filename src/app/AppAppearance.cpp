#include "app/AppAppearance.h"

#include "platform/home/Defaults.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>

namespace tarnwick {
namespace {

constexpr int kPortalTimeoutMs = 1000;

}  // namespace

AppAppearance::AppAppearance(Defaults& defaults, QObject* parent) : QObject(parent), defaults_(defaults) {}

AppAppearance& AppAppearance::shared()
{
    static AppAppearance* instance = new AppAppearance(Defaults::standard());
    return *instance;
}

QString AppAppearance::value() const
{
    return defaults_.string(QString::fromLatin1(kKey)).value_or(QStringLiteral("system"));
}

void AppAppearance::setValue(const QString& value)
{
    const bool differs = defaults_.string(QString::fromLatin1(kKey)) != value;
    defaults_.set(QString::fromLatin1(kKey), value);
    if (differs)
        emit changed(value);
}

std::optional<ColorScheme> AppAppearance::preferredScheme(const QString& value)
{
    if (value == u"light")
        return ColorScheme::light;
    if (value == u"dark")
        return ColorScheme::dark;
    return std::nullopt;
}

std::optional<int> portalColorScheme()
{
    return portalColorSchemeOn(QDBusConnection::sessionBus());
}

std::optional<int> portalColorSchemeOn(const QDBusConnection& given)
{
    QDBusConnection bus = given;
    if (!bus.isConnected())
        return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    // Read answers a variant, older portals a variant inside a variant.
    QVariant value = reply.arguments().constFirst();
    for (int depth = 0; depth < 2 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        value = qvariant_cast<QDBusVariant>(value).variant();
    if (value.typeId() != QMetaType::UInt && value.typeId() != QMetaType::Int)
        return std::nullopt;
    return value.toInt();
}

ColorScheme resolvedScheme(const QString& value, const SystemColorScheme& system)
{
    if (const auto preferred = AppAppearance::preferredScheme(value))
        return *preferred;
    const std::optional<int> answer = system ? system() : std::nullopt;
    return answer == 1 ? ColorScheme::dark : ColorScheme::light;
}

ColorScheme applyAppearance(const AppAppearance& appearance, const SystemColorScheme& system)
{
    const ColorScheme scheme = resolvedScheme(appearance.value(), system);
    Theme::apply(scheme);
    return scheme;
}

}  // namespace tarnwick
