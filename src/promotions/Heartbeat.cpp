#include "promotions/Heartbeat.h"

#include "core/Integrity.h"
#include "platform/data/Crypto.h"
#include "platform/home/Defaults.h"
#include "promotions/MachineInfo.h"
#include "platform/system/SecretStore.h"
#include "scan/RuleApplicability.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QStringDecoder>
#include <QUuid>

namespace tarnwick {

QString Heartbeat::versionLabel(const TelemetryConfiguration& configuration)
{
    return configuration.version() + u'(' + configuration.build() + u')';
}

bool Heartbeat::isDue(const QDateTime& now, const std::optional<QDateTime>& lastAttempt,
                      const std::optional<QString>& lastReportedLabel, const QString& currentLabel)
{
    // An attempt stamped in the future (a clock set back since) would hold the heartbeat off until that
    // moment; it counts as no attempt.
    if (!lastAttempt || !lastAttempt->isValid() || *lastAttempt > now)
        return true;
    const qint64 elapsed = lastAttempt->secsTo(now);
    if (elapsed >= interval)
        return true;
    return lastReportedLabel != currentLabel && elapsed >= changedVersionDelay;
}

QFuture<void> sendHeartbeatIfDue(const TelemetryConfiguration& configuration)
{
    Defaults& defaults = configuration.defaultsStore();
    if (!isTelemetryEnabled(defaults))
        return QtFuture::makeReadyFuture();
    const QString label = Heartbeat::versionLabel(configuration);
    const QDateTime now = configuration.currentTime();
    if (!Heartbeat::isDue(now, defaults.date(kHeartbeatLastAttemptKey),
                          defaults.string(kHeartbeatLastReportedVersionKey), label))
        return QtFuture::makeReadyFuture();
    // Written before the send, so a second call cannot start another one within the interval.
    defaults.set(kHeartbeatLastAttemptKey, now);
    return TelemetryTransport::run([configuration, label] {
        const std::optional<QString> installKey =
            makeInstallKey(configuration.machineInfo(), configuration.secretStore());
        if (!installKey)
            return;
        if (postHeartbeat(*installKey, configuration.version(), configuration.build(), configuration))
            configuration.defaultsStore().set(kHeartbeatLastReportedVersionKey, label);
    });
}

std::optional<QString> makeInstallKey(const MachineInfo& machine, SecretStore& secrets)
{
    const QString serial = machine.serialNumber().value_or(QString()).trimmed();
    const QString uuid = machine.platformUUID().value_or(QString()).trimmed();
    QString device;
    if (!uuid.isEmpty()) {
        device = serial.isEmpty() ? QStringLiteral("pen-drake|") + uuid.toUpper()
                                  : QStringLiteral("pen-drake|") + serial.toUpper() + u'|' + uuid.toUpper();
    } else {
        const std::optional<QString> id = keychainDeviceID(secrets);
        if (!id)
            return std::nullopt;
        device = QStringLiteral("pen-drake-local|") + *id;
    }
    return sha256Hex(device);
}

std::optional<QString> keychainDeviceID(SecretStore& secrets)
{
    if (const auto stored = secrets.get(kHeartbeatService, kHeartbeatAccount)) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder(*stored);
        if (!decoder.hasError() && !text.isEmpty())
            return text;
    }
    // A missing, empty or unreadable item is replaced, so one bad item does not end heartbeats for good.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    if (!secrets.set(kHeartbeatService, kHeartbeatAccount, id.toUtf8()))
        return std::nullopt;
    return id;
}

QString sha256Hex(const QString& text)
{
    return SHA256Digest{sha256(text.toUtf8())}.hexString();
}

QUrl heartbeatURL(const TelemetryConfiguration& configuration)
{
    return configuration.endpoint(QStringLiteral("/api/app/heartbeat"));
}

QByteArray heartbeatBody(const QString& installKey, const QString& appVersion, const QString& appBuild,
                         const TelemetryConfiguration& configuration)
{
    const MachineInfo& machine = configuration.machineInfo();
    const auto trimmed = [](const std::optional<QString>& value) {
        return value ? std::optional(value->trimmed()) : std::nullopt;
    };
    QJsonObject body{
        {QStringLiteral("product"), QStringLiteral("pen-drake")},
        {QStringLiteral("installKey"), installKey},
        {QStringLiteral("appVersion"), appVersion.isEmpty() ? QStringLiteral("unknown") : appVersion},
        {QStringLiteral("appBuild"), appBuild},
        {QStringLiteral("osVersion"), osVersionString(configuration.platformInfo())},
        {QStringLiteral("arch"), trimmed(machine.machine()).value_or(QStringLiteral("unknown"))},
        {QStringLiteral("locale"), configuration.locale.isEmpty() ? QLocale::system().name() : configuration.locale},
        {QStringLiteral("channel"), QStringLiteral("direct")},
        {QStringLiteral("licenseStatus"), QStringLiteral("unknown")},
    };
    if (const auto model = trimmed(machine.model()))
        body.insert(QStringLiteral("model"), *model);
    if (const auto chip = trimmed(machine.cpuBrand()))
        body.insert(QStringLiteral("chip"), *chip);
    body.insert(QStringLiteral("memoryBytes"), machine.physicalMemory());
    const auto disk = configuration.systemDisk ? configuration.systemDisk() : DiskSpace::snapshot(QStringLiteral("/"));
    if (disk) {
        body.insert(QStringLiteral("systemDiskBytes"), disk->totalBytes);
        body.insert(QStringLiteral("freeDiskBytes"), disk->importantUsageBytes);
    }
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

bool postHeartbeat(const QString& installKey, const QString& appVersion, const QString& appBuild,
                   const TelemetryConfiguration& configuration)
{
    const auto status = TelemetryTransport::postJson(heartbeatURL(configuration),
                                                     heartbeatBody(installKey, appVersion, appBuild, configuration),
                                                     configuration.sslConfiguration, configuration.heartbeatTimeout);
    return status == 204;
}

}  // namespace tarnwick
