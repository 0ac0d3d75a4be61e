#pragma once
#include "promotions/Telemetry.h"

#include <QDateTime>
#include <QFuture>
#include <QString>
#include <QUrl>

#include <optional>

namespace tarnwick {

inline const QString kHeartbeatLastAttemptKey = QStringLiteral("appHeartbeat.lastAttemptAt");
inline const QString kHeartbeatLastReportedVersionKey = QStringLiteral("appHeartbeat.lastReportedVersion");

namespace Heartbeat {

constexpr qint64 interval = 21600;            // seconds between heartbeats of one build
constexpr qint64 changedVersionDelay = 1800;  // after an update, at least this long since the last attempt

// "1.4.2(57)".
QString versionLabel(const TelemetryConfiguration& configuration);
// Whether a heartbeat is due at `now`, by the last attempt and the last accepted label.
bool isDue(const QDateTime& now, const std::optional<QDateTime>& lastAttempt,
           const std::optional<QString>& lastReportedLabel, const QString& currentLabel);

}  // namespace Heartbeat

// With consent and when due: records the attempt, then sends from a telemetry worker. The future ends
// when that send has (at once when nothing was started); the caller never needs to wait for it.
QFuture<void> sendHeartbeatIfDue(const TelemetryConfiguration& configuration = {});

// The hashed device string; none when it needs the stored device id and that cannot be made.
std::optional<QString> makeInstallKey(const MachineInfo& machine, SecretStore& secrets);
// The device id kept in the secret store, replaced by a fresh one when missing, empty or unreadable.
std::optional<QString> keychainDeviceID(SecretStore& secrets);
QString sha256Hex(const QString& text);

// Sends one heartbeat on the calling thread; true only for the answer 204.
bool postHeartbeat(const QString& installKey, const QString& appVersion, const QString& appBuild,
                   const TelemetryConfiguration& configuration);
QByteArray heartbeatBody(const QString& installKey, const QString& appVersion, const QString& appBuild,
                         const TelemetryConfiguration& configuration);

QUrl heartbeatURL(const TelemetryConfiguration& configuration = {});

}  // namespace tarnwick
