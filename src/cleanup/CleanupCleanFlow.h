#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

#include "core/CancellationFlag.h"
#include "cleanup/CleanupContext.h"
#include "cleanup/CleanupQueries.h"
#include "history/CleanupEvent.h"
#include "scan/ScanEngine.h"

namespace tarnwick {

class CleanupStateHolder;
struct CleanResult;

// A clean from the results phase to the done phase: the selection sorted into user-tier files (cleaned in
// batches of 200, cancellable between batches), system files and mounted volumes' Trash folders (both for
// the helper), the refusals per file, and the completion (log, telemetry, lifetime total, free space, the
// cleanup event). What it did ends in the state's `lastClean`. Also the done phase's failure review and the
// emptying of every Trash of the user's, wherever the clean put things.
class CleanupCleanFlow final : public QObject {
    Q_OBJECT
public:
    CleanupCleanFlow(CleanupContext& context, CleanupStateHolder& state);
    ~CleanupCleanFlow() override;

    // Starts a clean of the selection in the results phase; `confirmed` answers the question asked when
    // something would be deleted for good.
    void clean(bool confirmed);
    // Asks the running clean to stop before its next batch.
    void cancel();
    // Back to the results with only the failed files of the checked actions.
    void reviewFailures();
    // Deletes what lies in the user's Trashes, in the done phase.
    void emptyTrash();
    // Looks again, in the done phase, at what of the last clean still lies in a Trash: the user may have
    // restored or deleted some of it meanwhile. Calls while a look runs give one more look after it.
    void recheckTrash();

    // The flag of the running clean; a fresh one for every clean.
    const std::shared_ptr<CancellationFlag>& cancellation() const { return cancellation_; }

private:
    struct Task;
    CleanupQueries queries() const;
    void plan(Task& task);
    void runUserBatch(std::shared_ptr<Task> task, qsizetype end);
    void runHelperStage(std::shared_ptr<Task> task);
    void runHelperFiles(std::shared_ptr<Task> task);
    // Whether a cleaned file was deleted for good rather than moved to a Trash.
    bool deletedOutright(const QString& path) const;
    void addStage(Task& task, const CleanResult& result);
    void complete(const std::shared_ptr<Task>& task);
    void completeEmptyTrash(const RuleItem& item, const QList<ScanEngine::MatchedFile>& found,
                            const std::optional<HistoryDiskReading>& before, const CleanResult& result);
    // The free space of the working home after a clean or an empty-Trash run.
    void recordFreeSpaceAfterClean();
    // Builds the history's cleanup event, with the split of moved and deleted bytes where it holds;
    // `freedByPath` is what each file added to `processedBytes`.
    void recordCleanupEvent(CleanupTrigger trigger, qint64 processedBytes, int succeededCount,
                            const QHash<QString, QString>& failures, const QList<ScanEngine::MatchedFile>& files,
                            const QHash<QString, QString>& itemIDsByPath, const QHash<QString, qint64>& freedByPath,
                            const std::optional<HistoryDiskReading>& volumeBefore);

    CleanupContext& context_;
    CleanupStateHolder& state_;
    std::shared_ptr<CancellationFlag> cancellation_;
    bool recheckRunning_ = false;
    bool recheckAgain_ = false;
};

// The volume Trash folder a matched path lies in: "<prefix>/.Trash-<digits>/files" followed by one more piece
// or more gives that folder. Text only; the helper checks the folder itself.
std::optional<QString> volumeTrashFolder(const QString& path);
// The same on macOS volumes: "/Volumes/<name>/.Trashes/<uid>" followed by one more piece or more.
std::optional<QString> macVolumeTrashFolder(const QString& path);

}  // namespace tarnwick
