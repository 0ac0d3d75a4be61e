#pragma once
#include "scan/DiskSpace.h"

#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwick {

class Defaults;
class MachineInfo;
class PlatformInfo;
class SecretStore;

// Everything telemetry reaches outside itself; the defaults are the production ones. Sends copy it,
// so what it points to stays alive as long as a send runs.
struct TelemetryConfiguration {
    QUrl host;  // empty: the compiled-in telemetry host
    QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
    std::shared_ptr<Defaults> defaults;                              // null: the standard defaults
    std::shared_ptr<SecretStore> secrets;                            // null: the user's secret store
    std::shared_ptr<const MachineInfo> machine;                      // null: this machine
    std::shared_ptr<const PlatformInfo> platform;                    // null: the running system
    std::function<QDateTime()> now;                                  // null: the current time
    QString appVersion;                                              // empty: this build's version
    std::optional<QString> appBuild;                                 // none: this build's number
    QString locale;                                                  // empty: the system locale's name
    std::function<std::optional<DiskSpace::Snapshot>()> systemDisk;  // null: the volume of "/"
    std::chrono::milliseconds eventTimeout{15000};
    std::chrono::milliseconds heartbeatTimeout{10000};

    Defaults& defaultsStore() const;
    SecretStore& secretStore() const;
    const MachineInfo& machineInfo() const;
    const PlatformInfo& platformInfo() const;
    QDateTime currentTime() const;
    QString version() const;
    QString build() const;
    QUrl endpoint(const QString& path) const;
};

inline const QString kTelemetryHasChosenKey = QStringLiteral("telemetry.hasChosen");
inline const QString kTelemetryOptInKey = QStringLiteral("telemetry.optIn");
inline const QString kPrivacyConsentAtKey = QStringLiteral("privacy.consentAt");
inline const QString kHeartbeatService = QStringLiteral("com.hollisk.quorvane.heartbeat");
inline const QString kHeartbeatAccount = QStringLiteral("pen-drake-local");

// The one consent check: the user answered, and answered yes. Reads the defaults on every call.
bool isTelemetryEnabled(const Defaults& defaults);
bool isTelemetryEnabled();
// Records the answer; saying no also forgets the heartbeat's device id.
void setTelemetryOptIn(bool optIn, Defaults& defaults, SecretStore& secrets);
void setTelemetryOptIn(bool optIn);
void deleteHeartbeatDeviceKey(SecretStore& secrets);
// Keeps the first confirmation time; a stored value of any type stays.
void recordPrivacyConsent(const QDateTime& at, Defaults& defaults);

// Internet date-time in UTC, whole seconds, "Z" (2025-03-01T09:30:00Z).
QString iso8601(const QDateTime& time);

QUrl cleanupEventURL(const TelemetryConfiguration& configuration = {});

// Posts one usage event from a telemetry worker at utility priority and forgets the answer. Consent is
// the caller's to check. The future ends when the send has, at the latest after the event time-out.
QFuture<void> trackEvent(const QString& event, const QHash<QString, QString>& properties,
                         const TelemetryConfiguration& configuration = {});

// The event's JSON object: the six base keys, then the properties over them.
QByteArray eventBody(const QString& event, const QHash<QString, QString>& properties,
                     const TelemetryConfiguration& configuration);

namespace TelemetryTransport {

// POSTs JSON on the calling thread and waits for the answer, at most `timeout` in all. The HTTP status,
// or none for a transport failure, a time-out or a link that is not HTTPS.
std::optional<int> postJson(const QUrl& url, const QByteArray& body, const QSslConfiguration& ssl,
                            std::chrono::milliseconds timeout);

// Runs `work` on the telemetry workers (utility priority); nobody on the GUI thread waits for it.
QFuture<void> run(std::function<void()> work);

}  // namespace TelemetryTransport

}  // namespace tarnwick
