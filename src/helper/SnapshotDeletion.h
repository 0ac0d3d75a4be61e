#pragma once
#include "helper/HelperContext.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QStringList>

#include <chrono>
#include <expected>
#include <optional>

namespace tarnwick::helper {

// Per snapshot: deleted, or why not.
struct BatchResult {
    QStringList deleted;
    QMap<QString, QString> failures;
};

BatchResult deleteLocalSnapshots(const QStringList& names, const HelperContext& context);

// "com.apple.TimeMachine.<yyyy-MM-dd-HHmmss>.local", ASCII digits only.
bool isValidSnapshotName(const QString& name);

// The tool's current list of local snapshots of "/"; empty when it cannot be had.
QStringList listLocalSnapshotNames(const QString& toolPath, std::chrono::milliseconds timeout);

// Nothing on success, else the failure text.
std::optional<QString> deleteLocalSnapshot(const QString& toolPath, const QString& name,
                                           std::chrono::milliseconds timeout);

// The tool's standard output when it ends with status 0 and prints valid UTF-8.
std::optional<QString> runTmutil(const QString& toolPath, const QStringList& arguments,
                                 std::chrono::milliseconds timeout);

// Snapper's snapshots on btrfs, named "snapper:<configuration>:<number>". The configuration is 1 to 64 ASCII
// letters, digits, "_", "-" and "." (a letter or digit first); the number is 1 to 4294967295 in ASCII digits
// without a leading zero (0 is the live file system, never a snapshot).
bool isValidSnapperSnapshotName(const QString& name);

// One snapshot as snapper lists it.
struct SnapperSnapshot {
    QString name;
    QString date;  // ISO 8601 in UTC
    QString description;
    bool operator==(const SnapperSnapshot&) const = default;
};

// Snapper's snapshots of every configuration, with the failures per configuration.
struct SnapperListing {
    QStringList configs;               // the configurations snapper knows
    QList<SnapperSnapshot> snapshots;  // of every configuration that could be listed
    QMap<QString, QString> failures;   // why a configuration could not be listed; "" for the tool itself
};

// More than this many configurations or snapshots are not listed (a machine keeps a few dozen).
inline constexpr int kMaxSnapperConfigs = 64;
inline constexpr int kMaxSnapperSnapshots = 10000;

// Snapper's JSON output (`--jsonout`) as an object; an error when it is none, or when a snapshot number is not
// written in plain digits.
std::expected<QJsonObject, QString> readSnapperJson(const QByteArray& output);
// The valid configurations of `list-configs`, at most kMaxSnapperConfigs.
QStringList snapperConfigs(const QJsonObject& listing);
// The snapshots of `config` in its `list` output that have a valid name and date, at most `room` of them.
QList<SnapperSnapshot> snapperSnapshots(const QString& config, const QJsonObject& listing, qsizetype room);

// Lists every configuration with `snapper --no-dbus`, each run stopped after `timeout`.
SnapperListing listSnapperSnapshots(const QString& toolPath, std::chrono::milliseconds timeout);

// The reply of the listing request; texts are cut to the reply's per-item share.
QJsonValue snapperListingReplyJson(const SnapperListing& listing);

// Nothing on success, else the failure text; `name` must be a valid snapper name.
std::optional<QString> deleteSnapperSnapshot(const QString& toolPath, const QString& name,
                                             std::chrono::milliseconds timeout);

}  // namespace tarnwick::helper
