#pragma once
#include "helper/HelperContext.h"

#include <QMap>
#include <QStringList>

#include <chrono>
#include <optional>

namespace tarnwick::helper {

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

}  // namespace tarnwick::helper
