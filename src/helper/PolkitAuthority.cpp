#include "helper/PolkitAuthority.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unistd.h>

namespace tarnwick::helper {
namespace {

const QString kService = QStringLiteral("org.freedesktop.PolicyKit1");
const QString kPath = QStringLiteral("/org/freedesktop/PolicyKit1/Authority");
const QString kInterface = QStringLiteral("org.freedesktop.PolicyKit1.Authority");
constexpr quint32 kAllowUserInteraction = 1;

std::atomic<quint64> nextId{1};

QDBusMessage authorityCall(const QString& method)
{
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// polkit's subject (sa{sv}): a unix-process by pid, start time and uid.
QDBusArgument processSubject(const AuthorizationSubject& subject)
{
    QDBusArgument argument;
    argument.beginStructure();
    argument << QStringLiteral("unix-process");
    argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
    const auto entry = [&](const QString& key, const QVariant& value) {
        argument.beginMapEntry();
        argument << key << QDBusVariant(value);
        argument.endMapEntry();
    };
    entry(QStringLiteral("pid"), QVariant::fromValue(quint32(subject.pid)));
    entry(QStringLiteral("start-time"), QVariant::fromValue(quint64(subject.startTime)));
    entry(QStringLiteral("uid"), QVariant::fromValue(qint32(subject.uid)));
    argument.endMap();
    argument.endStructure();
    return argument;
}

QDBusArgument noDetails()
{
    QDBusArgument argument;
    argument.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    argument.endMap();
    return argument;
}

// The answer (bba{ss}): authorised, challenge, details.
AuthorizationResult readResult(const QDBusMessage& reply)
{
    if (reply.type() == QDBusMessage::ErrorMessage)
        return {false, QStringLiteral("polkit: %1: %2").arg(reply.errorName(), reply.errorMessage())};
    if (reply.signature() != QLatin1String("(bba{ss})") || reply.arguments().size() != 1)
        return {false, QStringLiteral("polkit: unexpected reply %1").arg(reply.signature())};
    const QDBusArgument result = reply.arguments().at(0).value<QDBusArgument>();
    bool authorized = false;
    bool challenge = false;
    result.beginStructure();
    result >> authorized >> challenge;
    QStringList details;
    result.beginMap();
    while (!result.atEnd()) {
        QString key;
        QString value;
        result.beginMapEntry();
        result >> key >> value;
        result.endMapEntry();
        details << key + u'=' + value;
    }
    result.endMap();
    result.endStructure();
    QString detail = authorized  ? QStringLiteral("polkit: authorized")
                     : challenge ? QStringLiteral("polkit: authentication required")
                                 : QStringLiteral("polkit: refused");
    if (!details.isEmpty())
        detail += QStringLiteral(" (%1)").arg(details.join(QStringLiteral(", ")));
    return {authorized, detail};
}

}  // namespace

std::shared_ptr<Authority> systemAuthority()
{
    static const auto authority = std::make_shared<PolkitAuthority>(PolkitAuthority::Options{});
    return authority;
}

PolkitAuthority::PolkitAuthority(Options options)
    : options_(std::move(options)), name_(QStringLiteral("tarnwick-polkit-%1").arg(nextId++))
{
}

PolkitAuthority::~PolkitAuthority()
{
    std::lock_guard lock(mutex_);
    if (connected_)
        QDBusConnection::disconnectFromBus(name_);
}

std::optional<QString> PolkitAuthority::connection(QString& error)
{
    std::lock_guard lock(mutex_);
    if (connected_) {
        if (QDBusConnection(name_).isConnected())
            return name_;
        // The bus went away (restarted, say): start over with a fresh connection.
        QDBusConnection::disconnectFromBus(name_);
        connected_ = false;
    }
    const QDBusConnection bus = QDBusConnection::connectToBus(options_.busAddress, name_);
    connected_ = true;
    if (!bus.isConnected()) {
        error = QStringLiteral("no system bus: %1").arg(bus.lastError().message());
        QDBusConnection::disconnectFromBus(name_);
        connected_ = false;
        return std::nullopt;
    }
    return name_;
}

AuthorizationResult PolkitAuthority::checkAuthorization(const AuthorizationSubject& subject, const QString& actionId,
                                                        const std::function<bool()>& stillWanted)
{
    QString error;
    const auto name = connection(error);
    if (!name)
        return {false, error};
    QDBusConnection bus(*name);

    const QString cancellationId = QStringLiteral("tarnwick-%1-%2").arg(::getpid()).arg(nextId++);
    QDBusMessage call = authorityCall(QStringLiteral("CheckAuthorization"));
    call << QVariant::fromValue(processSubject(subject)) << actionId << QVariant::fromValue(noDetails())
         << kAllowUserInteraction << cancellationId;
    QDBusPendingCall pending = bus.asyncCall(call, int(options_.timeout.count()));
    // The reply is delivered by the bus connection's own thread; this one only watches the client.
    // Withdrawing the check also takes down a prompt still shown.
    const auto withdraw = [&] {
        QDBusMessage cancel = authorityCall(QStringLiteral("CancelCheckAuthorization"));
        cancel << cancellationId;
        bus.call(cancel, QDBus::Block, 5000);
    };
    // polkit answers a rule's yes within a few milliseconds; a prompt takes seconds. The first looks come
    // soon, so a granted request does not wait out a whole interval, and the later ones every interval.
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const bool answered = pending.isFinished();
        if (stillWanted && !stillWanted()) {
            if (!answered)
                withdraw();
            return {false, QStringLiteral("client gone while waiting for polkit")};
        }
        if (answered)
            break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, options_.pollInterval);
    }
    const QDBusMessage reply = pending.reply();
    if (reply.type() == QDBusMessage::ErrorMessage &&
        reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NoReply"))
        withdraw();  // our time-out, not polkit's answer
    return readResult(reply);
}

}  // namespace tarnwick::helper
