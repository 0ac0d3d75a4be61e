#pragma once

#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

#include "cleanup/CleanupRules.h"
#include "cleanup/CleanupStoreDependencies.h"
#include "history/DiskSnapshot.h"
#include "rules/DistributionChannel.h"
#include "scan/DiskSpace.h"

namespace tarnwick {

class CleanExecutor;
class Defaults;
class HelperClient;
class HistoryStore;
class LanguageStore;
class OperationLog;
struct CleanupState;

// What the scan and clean flows share besides the state: the outside services, the edition, the history,
// and the two facts a scan leaves for the clean (the home folder the user authorised, the history sample
// it recorded). GUI thread.
class CleanupContext {
public:
    CleanupContext(CleanupStoreServices services, DistributionChannel channel, HistoryStore* history,
                   Defaults& defaults);

    const CleanupStoreServices& services() const { return services_; }
    DistributionChannel channel() const { return channel_; }
    bool isStoreEdition() const { return channel_ == DistributionChannel::macAppStore; }
    HistoryStore* history() const { return history_; }
    Defaults& defaults() const { return defaults_; }
    // The services given, else the process's shared ones.
    LanguageStore& languages() const;
    OperationLog& log() const;
    Defaults& standardDefaults() const;
    bool telemetryEnabled() const;
    // The facts the rule queries ask on the GUI thread: installed apps only as the state read them.
    CleanupFacts facts() const;

    // The home folder authorised by the last scan start, in the store edition.
    std::optional<QString> authorizedHome;
    // The history sample of the last scan; cleanup events refer to it.
    std::optional<QUuid> sourceScanID;

    // The user's home folder.
    QString homeFolder() const;
    // The folder a scan measures: the authorised home in the store edition (none without one).
    std::optional<QString> scanHomeFolder() const;
    // The folder a clean works in: the authorised home when there is one, else the user's.
    QString workingHome() const;
    // The files/ folder of the working home's Trash.
    QString trashFolder() const;
    // The path with the working home shown as "~" when it is the path's leading component; unchanged in the
    // store edition without an authorised home.
    QString displayPath(const QString& path) const;
    // The home volume as the history records it; none when it cannot be read.
    std::optional<HistoryDiskReading> homeVolumeReading() const;

    bool probeFullDiskAccess() const;
    // Whether the helper's service is enabled, read on a worker (systemctl may take seconds) and handed to
    // `done` on the GUI thread unless `receiver` is gone by then.
    void readHelperEnabled(QObject* receiver, std::function<void(bool)> done) const;
    // Full Disk Access as it is now, the helper as last read; neither in the store edition.
    void readPermissions(CleanupState& state) const;

    // One executor per clean and per empty-Trash run.
    std::shared_ptr<CleanExecutor> newExecutor() const;
    // The mount table the Trashes of other mounts are found in.
    std::shared_ptr<const MountInfo> mounts() const;
    HelperClient& helperClient() const;

private:
    CleanupStoreServices services_;
    DistributionChannel channel_;
    HistoryStore* history_;
    Defaults& defaults_;
};

std::optional<HistoryDiskReading> historyReading(const std::optional<DiskSpace::Snapshot>& snapshot);

}  // namespace tarnwick
