#include "uninstaller/SystemPackages.h"

#include "uninstaller/PackageKitReply.h"

#include <QAtomicInteger>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QEventLoop>
#include <QObject>
#include <QThread>
#include <QTimer>

namespace tarnwick {
namespace {

const QString kService = QStringLiteral("org.freedesktop.PackageKit");
const QString kPath = QStringLiteral("/org/freedesktop/PackageKit");
const QString kInterface = QStringLiteral("org.freedesktop.PackageKit");
const QString kTransaction = QStringLiteral("org.freedesktop.PackageKit.Transaction");

// PackageKit's enumerations, as bit positions where they are bit fields.
constexpr quint64 kFilterInstalled = quint64(1) << 2;
constexpr quint64 kFlagSimulate = quint64(1) << 2;
constexpr uint kExitSuccess = 1;
constexpr uint kErrorDepResolutionFailed = 13;
constexpr uint kErrorCannotRemoveSystemPackage = 20;

QAtomicInteger<quint64> connectionCounter;

using Error = SystemPackages::Error;

}  // namespace

// One transaction: created, its signals connected, then started; it collects what it reports until it
// finishes.
class PackageKitTransaction : public QObject {
    Q_OBJECT

public:
    PackageKitReply reply;

    std::expected<void, Error> run(const QDBusConnection& bus, const QString& method, const QVariantList& arguments,
                                   const QStringList& hints, std::chrono::milliseconds timeout)
    {
        const QDBusMessage created =
            bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CreateTransaction")),
                     QDBus::Block, 30'000);
        if (created.type() != QDBusMessage::ReplyMessage || created.arguments().isEmpty())
            return std::unexpected(Error{Error::Kind::unavailable, created.errorMessage(), {}});
        const QString path = created.arguments().first().value<QDBusObjectPath>().path();
        QDBusConnection connection(bus);
        // Newer daemons report packages in batches ("Packages"), older ones one by one ("Package").
        for (const char* signal : {"Package", "Packages", "Files", "ErrorCode", "Finished"})
            connection.connect(kService, path, kTransaction, QLatin1String(signal), this, SLOT(onSignal(QDBusMessage)));
        if (!hints.isEmpty()) {
            QDBusMessage setHints =
                QDBusMessage::createMethodCall(kService, path, kTransaction, QStringLiteral("SetHints"));
            setHints << hints;
            bus.call(setHints, QDBus::Block, 30'000);
        }
        QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kTransaction, method);
        call.setArguments(arguments);
        const QDBusMessage started = bus.call(call, QDBus::Block, 30'000);
        if (started.type() == QDBusMessage::ErrorMessage)
            return std::unexpected(Error{Error::Kind::failed, started.errorMessage(), {}});
        if (!reply.exit) {
            QEventLoop loop;
            QTimer timer;
            timer.setSingleShot(true);
            connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            connect(this, &PackageKitTransaction::finished, &loop, &QEventLoop::quit);
            timer.start(timeout);
            loop.exec();
        }
        if (!reply.exit) {
            bus.call(QDBusMessage::createMethodCall(kService, path, kTransaction, QStringLiteral("Cancel")),
                     QDBus::Block, 5'000);
            return std::unexpected(Error{Error::Kind::failed, QStringLiteral("PackageKit did not answer in time"), {}});
        }
        if (reply.error) {
            const uint code = reply.error->first;
            const Error::Kind kind = code == kErrorDepResolutionFailed         ? Error::Kind::neededByOthers
                                     : code == kErrorCannotRemoveSystemPackage ? Error::Kind::essential
                                                                               : Error::Kind::failed;
            return std::unexpected(Error{kind, reply.error->second, {}});
        }
        if (*reply.exit != kExitSuccess)
            return std::unexpected(
                Error{Error::Kind::failed, QStringLiteral("PackageKit exit %1").arg(*reply.exit), {}});
        return {};
    }

signals:
    void finished();

public slots:
    void onSignal(const QDBusMessage& message)
    {
        const bool ended = reply.exit.has_value();
        reply.take(message);
        if (!ended && reply.exit)
            emit finished();
    }
};

namespace {

// A connection of this call's own, so that transactions of several threads never share one.
class Bus {
public:
    explicit Bus(const QString& address)
        : name_(QStringLiteral("tarnwick-packagekit-%1").arg(connectionCounter.fetchAndAddRelaxed(1)))
    {
        if (address.isEmpty())
            bus_ = QDBusConnection::connectToBus(QDBusConnection::SystemBus, name_);
        else
            bus_ = QDBusConnection::connectToBus(address, name_);
    }
    ~Bus() { QDBusConnection::disconnectFromBus(name_); }
    const QDBusConnection& connection() const { return bus_; }

private:
    QString name_;
    QDBusConnection bus_{QString()};
};

template <typename Body>
auto withTransaction(const PackageKitClient::Options& options, Body body)
    -> decltype(body(std::declval<const QDBusConnection&>(), std::declval<PackageKitTransaction&>()))
{
    const Bus bus(options.busAddress);
    if (!bus.connection().isConnected())
        return std::unexpected(Error{Error::Kind::unavailable, bus.connection().lastError().message(), {}});
    PackageKitTransaction transaction;
    return body(bus.connection(), transaction);
}

}  // namespace

PackageKitClient::PackageKitClient() : PackageKitClient(Options{}) {}
PackageKitClient::PackageKitClient(Options options) : options_(std::move(options)) {}

const PackageKitClient& PackageKitClient::system()
{
    static const PackageKitClient instance;
    return instance;
}

std::expected<QList<SystemPackages::Owner>, Error> PackageKitClient::owners(const QStringList& files) const
{
    if (files.isEmpty())
        return QList<Owner>{};
    // A search for several files at once answers with nothing on some backends (apt): instead every
    // installed package's file list, in two transactions whatever the number of files.
    const auto installed = withTransaction(
        options_, [&](const QDBusConnection& bus, PackageKitTransaction& t) -> std::expected<QStringList, Error> {
            if (auto ran = t.run(bus, QStringLiteral("GetPackages"), {QVariant::fromValue(kFilterInstalled)}, {},
                                 options_.queryTimeout);
                !ran)
                return std::unexpected(ran.error());
            return t.reply.packages;
        });
    if (!installed)
        return std::unexpected(installed.error());
    if (installed->isEmpty())
        return QList<Owner>{};
    return withTransaction(
        options_, [&](const QDBusConnection& bus, PackageKitTransaction& t) -> std::expected<QList<Owner>, Error> {
            if (auto ran = t.run(bus, QStringLiteral("GetFiles"), {*installed}, {}, options_.queryTimeout); !ran)
                return std::unexpected(ran.error());
            return t.reply.owners(*installed, files);
        });
}

std::expected<QStringList, Error> PackageKitClient::files(const QString& packageId) const
{
    return withTransaction(
        options_, [&](const QDBusConnection& bus, PackageKitTransaction& t) -> std::expected<QStringList, Error> {
            if (auto ran = t.run(bus, QStringLiteral("GetFiles"), {QStringList{packageId}}, {}, options_.queryTimeout);
                !ran)
                return std::unexpected(ran.error());
            return t.reply.files.value(packageId);
        });
}

std::expected<QStringList, Error> PackageKitClient::requiredBy(const QString& packageId) const
{
    return withTransaction(
        options_, [&](const QDBusConnection& bus, PackageKitTransaction& t) -> std::expected<QStringList, Error> {
            if (auto ran = t.run(bus, QStringLiteral("RequiredBy"),
                                 {QVariant::fromValue(kFilterInstalled), QStringList{packageId}, false}, {},
                                 options_.queryTimeout);
                !ran)
                return std::unexpected(ran.error());
            QStringList names;
            for (const QString& id : std::as_const(t.reply.packages))
                if (id != packageId && !names.contains(nameOf(id)))
                    names << nameOf(id);
            return names;
        });
}

std::expected<void, Error> PackageKitClient::remove(const QString& packageId, bool simulate) const
{
    return withTransaction(options_,
                           [&](const QDBusConnection& bus, PackageKitTransaction& t) -> std::expected<void, Error> {
                               const quint64 flags = simulate ? kFlagSimulate : 0;
                               // Dependents and packages installed along with it stay: only this one goes.
                               if (auto ran = t.run(bus, QStringLiteral("RemovePackages"),
                                                    {QVariant::fromValue(flags), QStringList{packageId}, false, false},
                                                    {QStringLiteral("interactive=true")},
                                                    simulate ? options_.queryTimeout : options_.removeTimeout);
                                   !ran)
                                   return ran;
                               // A simulation lists what would go; some backends list dependents there instead of
                               // refusing.
                               QStringList others;
                               for (const QString& id : std::as_const(t.reply.packages))
                                   if (nameOf(id) != nameOf(packageId) && !others.contains(nameOf(id)))
                                       others << nameOf(id);
                               if (simulate && !others.isEmpty())
                                   return std::unexpected(Error{Error::Kind::neededByOthers, {}, others});
                               return {};
                           });
}

}  // namespace tarnwick

#include "SystemPackages.moc"
