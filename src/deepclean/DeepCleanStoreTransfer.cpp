/*
 * Keeps the folder that large files are moved to and runs the move. A folder comes from the
 * settings or from the user's choice, and either way it must pass validateDestination before it
 * becomes destinationRoot; startTransfer checks it again, as mounts may have changed since. The
 * move runs on a worker with copies of its input, posts its progress back and ends in
 * completeTransfer, which takes the moved files out of the large-files list and words the outcome.
 * isTransferring admits one move at a time, and transferCancellation_ holds the flag of the latest
 * one.
 */
#include "deepclean/DeepCleanStore.h"

#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "cleanup/executor/HelperClient.h"
#include "deepclean/TransferDestination.h"
#include "platform/system/HelperServiceManager.h"
#include "scan/DiskSpace.h"
#include "platform/home/AppPaths.h"
#include "platform/fs/Bookmark.h"
#include "platform/fs/MountInfo.h"
#include "platform/home/Defaults.h"
#include "platform/fs/DirWalker.h"
#include "platform/fs/FileIdentity.h"
#include "platform/data/Format.h"
#include "platform/fs/Recycler.h"
#include "platform/fs/UniqueFd.h"
#include "platform/system/Workers.h"
#include "scan/SizeAccountant.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

// Where large files are moved to, and the move itself.
namespace tarnwick {

// Requires deps_.mounts to be set; the reference is good for as long as that table is held.
const MountInfo& DeepCleanStore::mounts() const
{
    return *deps_.mounts;
}

// A value means refusal and none means the folder will do. destinationRefusal gives a text key,
// which is translated here so callers can show the result directly.
std::optional<QString> DeepCleanStore::validateDestination(const QString& folder) const
{
    const auto refusal = destinationRefusal(folder, deps_.home, mounts(), deps_.sysRoot);
    return refusal ? std::optional(text(*refusal, {})) : std::nullopt;
}

// The bookmark is tried first, and the plain path when there is no bookmark or it does not
// resolve. With neither, the destination stays unset and nothing is said.
void DeepCleanStore::loadSavedDestination()
{
    std::optional<QString> folder;
    if (const auto data = defaults().data(bookmarkKey)) {
        // A stale bookmark still names the folder; it is not renewed here.
        if (const auto resolved = Bookmark::resolve(*data, mounts()))
            folder = resolved->path;
    }
    if (!folder) {
        folder = defaults().string(pathKey);
        if (!folder)
            return;
    }
    // A refused folder stays in the settings, so it is tried again at the next load, for example
    // once its disk is mounted.
    if (const auto refusal = validateDestination(*folder)) {
        state_.messages.destination = refusal;
        emit messagesChanged();
        return;
    }
    state_.transfer.destinationRoot = folder;
    emit destinationRootChanged();
}

QString DeepCleanStore::destinationStartFolder() const
{
    return state_.transfer.destinationRoot.value_or(deps_.home);
}

void DeepCleanStore::useChosenDestination(const QString& chosen)
{
    if (chosen.isEmpty())
        return;
    // Copied before the next line overwrites it: startTransfer puts the same refusal into both
    // banners, and this copy is how the one in `error` is recognised below.
    const auto earlierRefusal = state_.messages.destination;
    state_.messages.destination = validateDestination(chosen);
    // A refusal leaves the previous destination and the settings as they were.
    if (state_.messages.destination) {
        emit messagesChanged();
        return;
    }
    // What was said of a missing or refused destination no longer holds.
    if (state_.messages.error && (*state_.messages.error == text(QStringLiteral("transfer.noDestination"), {}) ||
                                  state_.messages.error == earlierRefusal))
        state_.messages.error.reset();
    emit messagesChanged();
    if (const auto bookmark = Bookmark::create(chosen, mounts())) {
        defaults().set(bookmarkKey, *bookmark);
        // The path key stands in only for a folder no bookmark could be made of.
        defaults().remove(pathKey);
    } else {
        defaults().set(pathKey, chosen);
    }
    state_.transfer.destinationRoot = chosen;
    emit destinationRootChanged();
}

// The checks run from the busy flag through the destination to the selection, and each returns
// before any transfer state is touched. An empty selection ends quietly, while a destination
// problem is told in a banner.
void DeepCleanStore::startTransfer()
{
    if (state_.transfer.isTransferring)
        return;
    if (!state_.transfer.destinationRoot) {
        state_.messages.error = text(QStringLiteral("transfer.noDestination"), {});
        emit messagesChanged();
        return;
    }
    if (const auto refusal = validateDestination(*state_.transfer.destinationRoot)) {
        state_.messages.destination = refusal;
        state_.messages.error = refusal;
        emit messagesChanged();
        return;
    }
    const QList<LargeFileScanner::Item> files = state_.largeFiles.selected();
    if (files.isEmpty())
        return;

    // Set before the worker starts, so a second call is turned away from here until
    // completeTransfer runs.
    state_.transfer.isTransferring = true;
    emit isTransferringChanged();
    state_.transfer.progress = 0;
    state_.transfer.label.clear();
    emit transferProgressChanged();
    state_.messages.transfer.reset();
    state_.messages.error.reset();
    state_.messages.destination.reset();
    emit messagesChanged();

    // A new flag for each move, as one cancelled earlier would still read as cancelled.
    auto flag = std::make_shared<CancellationFlag>();
    transferCancellation_ = flag;
    const QString destination = *state_.transfer.destinationRoot;
    // The result tells whether access was opened and must be closed again; the worker does that
    // after the move, whether or not the store still exists.
    const bool scoped = Bookmark::startAccessing(destination);
    QPointer<DeepCleanStore> self(this);
    Workers::runNow([self, flag, files, destination, scoped, home = deps_.home, options = deps_.transferOptions] {
        const auto progress = [self, flag](const QString& label, double fraction) {
            postToGui(self, [flag, label, fraction](DeepCleanStore& store) {
                // Progress still queued when the user cancels is dropped, so the bar does not move
                // on afterwards.
                if (flag->isCancelled())
                    return;
                store.state_.transfer.progress = fraction;
                store.state_.transfer.label = label;
                emit store.transferProgressChanged();
            });
        };
        TransferService::Outcome outcome =
            TransferService::transfer(files, destination, home, *flag, progress, options);
        if (scoped)
            Bookmark::stopAccessing(destination);
        // Posted without looking at the flag: a cancelled move may already have moved files, and
        // isTransferring has to be reset in any case.
        postToGui(self, [outcome = std::move(outcome)](DeepCleanStore& store) { store.completeTransfer(outcome); });
    });
}

// Only raises the flag. The transfer counts as running until its worker returns and
// completeTransfer is called.
void DeepCleanStore::cancelTransfer()
{
    transferCancellation_->cancel();
}

void DeepCleanStore::completeTransfer(const TransferService::Outcome& outcome)
{
    state_.transfer.isTransferring = false;
    emit isTransferringChanged();
    state_.transfer.progress = 0;
    state_.transfer.label.clear();
    emit transferProgressChanged();

    // The size before and after tells whether a row left, so the list is not announced as changed
    // for nothing.
    const qsizetype before = state_.largeFiles.items.size();
    state_.largeFiles.items.removeIf(
        [&](const LargeFileScanner::Item& item) { return outcome.moved.contains(item.path); });
    if (state_.largeFiles.items.size() != before)
        emit largeFilesChanged();
    bool deselected = false;
    // `|=` makes the removal run for each path; a short-circuiting `||` would stop removing after
    // the first hit.
    for (const auto& [path, copy] : outcome.moved)
        deselected |= state_.largeFiles.selectedPaths.remove(path);
    if (deselected)
        emit selectedPathsChanged();

    const int moved = int(outcome.moved.size());
    const int failed = int(outcome.failures.size());
    const QString size = SizeAccountant::format(outcome.movedBytes).text();
    // Cancellation is looked at first, so a cancelled move is worded as such even when some files
    // failed.
    if (outcome.cancelled) {
        state_.messages.transfer = moved > 0 ? text(QStringLiteral("transfer.cancelledPartial"), {moved, size})
                                             : text(QStringLiteral("transfer.cancelled"), {});
    } else if (failed > 0 && moved == 0) {
        // The count alone does not say what to do about it: the causes follow, each once.
        QStringList causes;
        for (const auto& [path, why] : outcome.failures)
            if (!causes.contains(why))
                causes << why;
        constexpr qsizetype shownCauses = 3;
        // Five different causes become three lines and an ellipsis; exactly three are shown as
        // they are.
        if (causes.size() > shownCauses) {
            causes.resize(shownCauses);
            causes << QStringLiteral("…");
        }
        state_.messages.error = text(QStringLiteral("transfer.allFailed"), {failed}) + u'\n' + causes.join(u'\n');
    } else {
        // Two files moved and one failed gives the partial text with 2, the size and 1.
        const QString summary = failed > 0 ? text(QStringLiteral("transfer.partialDone"), {moved, size, failed})
                                           : text(QStringLiteral("transfer.done"), {moved, size});
        state_.messages.transfer = summary + u'\n' + text(QStringLiteral("done.trashHint"), {size});
    }
    emit messagesChanged();
}

}  // namespace tarnwick
