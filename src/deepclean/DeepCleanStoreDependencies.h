#pragma once
#include "deepclean/DuplicateScanner.h"
#include "deepclean/LargeFileScanner.h"
#include "deepclean/SnapshotScanner.h"
#include "deepclean/TransferService.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwick {

class CancellationFlag;
class Defaults;
class HelperClient;
class MountInfo;
class Recycler;

// Finds the large files below the roots; blocks, and runs on a worker.
using DeepCleanLargeFileScan = std::function<QList<LargeFileScanner::Item>(
    qint64 minSize, std::optional<int> olderThanDays, int limit, const QStringList& roots, const CancellationFlag& flag,
    const std::function<void(int)>& progress, std::chrono::system_clock::time_point now)>;
// Groups the identical files below the roots; blocks, and runs on a worker.
using DeepCleanDuplicateScan =
    std::function<DuplicateScanner::Result(qint64 minSize, const QStringList& roots, int maxFiles, int maxGroups,
                                           const CancellationFlag& flag, const std::function<void(int)>& progress)>;

// The snapshot listing and the helper's side of deleting; each empty one uses the real thing. Every call
// blocks and is made on a worker.
struct DeepCleanSnapshotBackend {
    std::function<SnapshotScanner::Listing()> list;  // this system's tool, stopped after 10 s
    std::function<bool()> helperEnabled;             // the helper service's status is enabled
    std::function<std::optional<qint64>()> helperVersion;
    struct Deletion {
        QStringList deleted;
        QMap<QString, QString> failures;
    };
    std::function<std::expected<Deletion, QString>(const QStringList&)> deleteSnapshots;
    // Free bytes of the volumes that hold the named snapshots, each volume once; none when one of them is not
    // known or cannot be read.
    std::function<std::optional<qint64>(const QStringList& names)> volumeAvailableBytes;
};

// What a deep-clean store is built over; every member left empty is the running system's.
struct DeepCleanStoreDependencies {
    DeepCleanLargeFileScan largeFileScan;                          // empty: LargeFileScanner::scan
    DeepCleanDuplicateScan duplicateScan;                          // empty: DuplicateScanner::scan
    Recycler* recycler = nullptr;                                  // must outlive the store
    Defaults* defaults = nullptr;                                  // null: the standard defaults
    QString home;                                                  // empty: the user's home folder
    std::function<std::chrono::system_clock::time_point()> clock;  // empty: the system clock
    std::shared_ptr<const MountInfo> mounts;                       // null: the system's mount table
    QString sysRoot;                                               // empty: /sys
    // Clock, free-space reader and hooks of the copy; its recycler is the store's.
    TransferService::Options transferOptions;
    HelperClient* helper = nullptr;  // must outlive the store; null: the shared client
    DeepCleanSnapshotBackend snapshotBackend;
};

}  // namespace tarnwick
