#pragma once
#include "cleanup/executor/HelperClient.h"
#include "platform/fs/Recycler.h"
#include "platform/system/Workers.h"
#include "scan/ScanEngine.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

namespace tarnwick {

class CancellationFlag;

// The figures every clean operation reports.
struct CleanResult {
    qint64 freedBytes = 0;
    int cleanedCount = 0;
    QMap<QString, QString> failures;  // by the file's path; a later message replaces an earlier one
    // Of the cleaned files, those deleted outright rather than moved to a Trash.
    qint64 deletedOutrightBytes = 0;
    int deletedOutrightCount = 0;
    // What each cleaned file added to freedBytes, by its path: the clean's figures per category come from it.
    QHash<QString, qint64> freedBytesByPath;
    // Where each file moved to a Trash went (its path in that Trash's files/), by its path.
    QHash<QString, QString> trashedTo;
    // What kept a Trash from being used, each said once, in the order met.
    QStringList trashProblems;
    // Files a cancel kept back before they were reached: neither cleaned nor failed.
    QStringList notReached;

    void merge(const CleanResult& other);
    bool operator==(const CleanResult&) const = default;
};

// Removes matched files the user chose: checks each against the identity the scan recorded, deletes
// what already lies in a Trash, recycles the rest, or hands them to the helper. It holds no state between
// calls. The calls block (a recycle may take its whole time-out), so the GUI thread hands them to the
// executor's own serial worker with `submit`.
class CleanExecutor : public std::enable_shared_from_this<CleanExecutor> {
public:
    using File = ScanEngine::MatchedFile;
    // Deletes a file for good; gives the bytes that set free.
    using DeleteItem = std::function<std::expected<qint64, RecycleError>(const File&)>;
    using RecycleCompletion = std::function<void(QList<TrashRecycler::Outcome>)>;
    // Starts moving the files to the Trash and returns; the completion comes once, on any thread, with
    // one outcome per file. `stop` is asked before each file, and a file not reached stays as it was.
    using RecycleBatch = std::function<void(const QList<File>&, RecycleCompletion, TrashRecycler::Stop stop)>;
    using TrashItem = std::function<TrashRecycler::Outcome(const File&)>;
    using Localize = std::function<QString(const QString&)>;

    struct Dependencies {
        RecycleBatch recycle{};                     // none: a TrashRecycler of `home`
        TrashItem trashItem{};                      // none: that recycler, one item
        Localize localize{};                        // none: the UI-language store
        QString home;                               // empty: the user's home folder
        std::shared_ptr<const MountInfo> mounts{};  // which Trash an item's mount has; none: the system's
        // Handed to the recycler made here: called with each item's path before it is moved.
        std::function<void(const QString&)> beforeEachRecycle{};
        // Called at each step of a recycle through that recycler, so a test can stop the process there:
        // "look" before an item is looked at, "record" with its record written and the move to come, "moved"
        // once it is in the Trash; "answered" (no path) when the batch's outcomes are back, before they count.
        std::function<void(const char* step, const QString& path)> atStep{};
        std::chrono::milliseconds volumeTimeout{120000};
        std::chrono::milliseconds retryPause{600};
        std::size_t helperBatchSize = 200;
    };

    CleanExecutor();
    explicit CleanExecutor(Dependencies dependencies);
    ~CleanExecutor();
    CleanExecutor(const CleanExecutor&) = delete;
    CleanExecutor& operator=(const CleanExecutor&) = delete;

    // Runs `work(executor)` on the executor's worker, after the work submitted before; then `done(result)`
    // on the GUI thread, unless `context` (a GUI-thread object) is gone by then. The executor must be owned
    // by a shared_ptr, which the work holds until it ends.
    template <typename Work, typename Done>
    void submit(Work work, QObject* context, Done done)
    {
        post([self = shared_from_this(), work = std::move(work), context = QPointer<QObject>(context),
              done = std::move(done)]() mutable {
            auto result = work(*self);
            postToGui(std::move(context), [done = std::move(done), result = std::move(result)](QObject&) mutable {
                done(std::move(result));
            });
        });
    }

    // Files directly in `trashDirectory`, in the Trash below the home the helper uses, or directly in a
    // mounted volume's own Trash, are deleted through `deleteItem`, and count what that set free; the others
    // are recycled as one batch. Each is first checked to be the file the scan saw, and not a mount point.
    // Once `cancelled` is set, the recycle ends after the files being moved; the files it did not reach are
    // in notReached.
    CleanResult clean(const QList<File>& files, const QString& trashDirectory, const DeleteItem& deleteItem,
                      std::shared_ptr<const CancellationFlag> cancelled = {});
    CleanResult trashViaHelper(const QList<File>& files, HelperClient& client);
    // Folders in ascending order; `cancelled` is read before each one.
    CleanResult emptyVolumeTrashes(const QMap<QString, QList<File>>& folders, HelperClient& client,
                                   const CancellationFlag* cancelled = nullptr);
    std::expected<HelperBatchResult, HelperClient::Error> emptyVolumeTrash(const QString& volumeRoot,
                                                                           HelperClient& client);
    QList<File> verifiedFiles(const QList<File>& files, CleanResult& result);
    // Waits for the recycler's own report, however long the disk takes: a file is never called failed
    // while it may still be on its way to the Trash.
    CleanResult trashWithRecycle(const QList<File>& files, std::shared_ptr<const CancellationFlag> cancelled = {});

    // Deletes the file or folder for good: a walk through descriptors that follows no link and stays on the
    // item's mount, the identity checked on the item held open through its parent just before; an item
    // directly in a Trash's files/ loses its record too. A mount point, or an item holding one, is refused.
    // Gives the bytes of the blocks set free, which is less than the item's size where some of its files
    // keep other links; a removal stopped part way says in the error what it set free.
    static std::expected<qint64, RecycleError> permanentlyRemoveItem(const File& file);

    // The user's words for why an item stayed: the text of its key, naming the entry below the item that
    // kept it (the home written "~"), or the system's own text.
    static QString failureText(const RecycleError& reason, const Localize& localize, const QString& home);

    // `path` names an entry directly inside `folder` (both made standard first).
    static bool liesDirectlyIn(const QString& path, const QString& folder);
    // `path` is an entry directly in "<mount>/.Trash-<digits>/files" or "<mount>/.Trash/<digits>/files".
    static bool liesDirectlyInVolumeTrash(const QString& path);

private:
    void post(std::function<void()> job);
    QString text(const QString& key) const;
    // The text of a failure the Recycler or the removal reported; a Trash that could not be used is said
    // once in `result`'s trashProblems.
    QString failureText(const RecycleError& reason, CleanResult* result = nullptr) const;
    Dependencies deps_;
    std::shared_ptr<TrashRecycler> recycler_;
    std::unique_ptr<SerialQueue> worker_;
};

}  // namespace tarnwick
