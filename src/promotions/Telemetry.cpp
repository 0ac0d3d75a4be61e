#include "promotions/Telemetry.h"

#include "BuildConfig.h"
#include "platform/home/Defaults.h"
#include "platform/net/HttpsFetch.h"
#include "promotions/MachineInfo.h"
#include "platform/net/NetworkReply.h"
#include "platform/system/PlatformInfo.h"
#include "platform/system/SecretStore.h"
#include "platform/system/Workers.h"
#include "scan/RuleApplicability.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimeZone>
#include <QTimer>

#include <atomic>

namespace tarnwick {

Defaults& TelemetryConfiguration::defaultsStore() const
{
    return defaults ? *defaults : Defaults::standard();
}

SecretStore& TelemetryConfiguration::secretStore() const
{
    return secrets ? *secrets : SecretStore::standard();
}

const MachineInfo& TelemetryConfiguration::machineInfo() const
{
    return machine ? *machine : MachineInfo::system();
}

const PlatformInfo& TelemetryConfiguration::platformInfo() const
{
    return platform ? *platform : PlatformInfo::system();
}

QDateTime TelemetryConfiguration::currentTime() const
{
    return now ? now() : QDateTime::currentDateTimeUtc();
}

QString TelemetryConfiguration::version() const
{
    return appVersion.isEmpty() ? QStringLiteral(TARNWICK_VERSION) : appVersion;
}

QString TelemetryConfiguration::build() const
{
    return appBuild.value_or(QStringLiteral(TARNWICK_BUILD_NUMBER));
}

QUrl TelemetryConfiguration::endpoint(const QString& path) const
{
    static const QUrl compiledIn(QStringLiteral(TARNWICK_TELEMETRY_HOST));
    return (host.isEmpty() ? compiledIn : host).resolved(QUrl(path));
}

bool isTelemetryEnabled(const Defaults& defaults)
{
    return defaults.boolValue(kTelemetryHasChosenKey) && defaults.boolValue(kTelemetryOptInKey);
}

bool isTelemetryEnabled()
{
    return isTelemetryEnabled(Defaults::standard());
}

void setTelemetryOptIn(bool optIn, Defaults& defaults, SecretStore& secrets)
{
    defaults.set(kTelemetryHasChosenKey, true);
    defaults.set(kTelemetryOptInKey, optIn);
    if (!optIn)
        deleteHeartbeatDeviceKey(secrets);
}

void setTelemetryOptIn(bool optIn)
{
    setTelemetryOptIn(optIn, Defaults::standard(), SecretStore::standard());
}

void deleteHeartbeatDeviceKey(SecretStore& secrets)
{
    secrets.remove(kHeartbeatService, kHeartbeatAccount);
}

void recordPrivacyConsent(const QDateTime& at, Defaults& defaults)
{
    if (!defaults.contains(kPrivacyConsentAtKey))
        defaults.set(kPrivacyConsentAtKey, iso8601(at));
}

QString iso8601(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + u'Z';
}

QUrl cleanupEventURL(const TelemetryConfiguration& configuration)
{
    return configuration.endpoint(QStringLiteral("/api/track/cleanup-event"));
}

QByteArray eventBody(const QString& event, const QHash<QString, QString>& properties,
                     const TelemetryConfiguration& configuration)
{
    QJsonObject body{
        {QStringLiteral("event"), event},
        {QStringLiteral("product"), QStringLiteral("pen-drake")},
        {QStringLiteral("app_version"), configuration.version()},
        {QStringLiteral("os"), osVersionString(configuration.platformInfo())},
        {QStringLiteral("region"), configuration.platformInfo().regionCode()},
        {QStringLiteral("ts"), iso8601(configuration.currentTime())},
    };
    if (body.value(QStringLiteral("region")).toString().isEmpty())
        body.insert(QStringLiteral("region"), QStringLiteral("US"));
    for (auto it = properties.begin(); it != properties.end(); ++it)
        body.insert(it.key(), it.value());
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QFuture<void> trackEvent(const QString& event, const QHash<QString, QString>& properties,
                         const TelemetryConfiguration& configuration)
{
    return TelemetryTransport::run([event, properties, configuration] {
        TelemetryTransport::postJson(cleanupEventURL(configuration), eventBody(event, properties, configuration),
                                     configuration.sslConfiguration, configuration.eventTimeout);
    });
}

namespace TelemetryTransport {

namespace {

// Sends run on the utility workers and are never waited for while the program runs. When it ends, the
// ones in flight are stopped and given a moment to unwind: a network stack torn down under a running
// send would crash the exit.
std::atomic<bool> closing{false};

void closeOnExit()
{
    static const bool registered = [] {
        qAddPostRoutine([] {
            closing = true;
            Workers::waitForDone(std::chrono::milliseconds(2000));
        });
        return true;
    }();
    (void)registered;
}

}  // namespace

std::optional<int> postJson(const QUrl& url, const QByteArray& body, const QSslConfiguration& ssl,
                            std::chrono::milliseconds timeout)
{
    if (url.scheme() != u"https" || url.host().isEmpty() || closing)
        return std::nullopt;
    QNetworkAccessManager session;
    QNetworkRequest request = freshHttpsRequest(url, ssl, timeout);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    std::optional<HttpsAnswer> answer;
    QEventLoop loop;
    QNetworkReply* reply = httpsPost(session, request, body, timeout, &loop, [&](const HttpsAnswer& heard) {
        answer = heard;
        loop.quit();
    });
    QTimer closingCheck;
    QObject::connect(&closingCheck, &QTimer::timeout, reply, [reply] {
        if (closing)
            endReply(reply);
    });
    closingCheck.start(50);
    if (!answer)
        loop.exec();
    const bool answered = answer->status && answer->error != QNetworkReply::OperationCanceledError &&
                          answer->error != QNetworkReply::TimeoutError;
    return answered ? answer->status : std::nullopt;
}

QFuture<void> run(std::function<void()> work)
{
    closeOnExit();
    return Workers::compute(std::move(work), WorkPriority::utility);
}

}  // namespace TelemetryTransport

}  // namespace tarnwick
