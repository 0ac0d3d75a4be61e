/*
 * Runs the search for large files on a worker thread and keeps its filters, result and selection
 * in the shared state. A changed filter updates the state, announces it and calls scan(), which
 * cancels the previous search, empties the list and hands the new worker copies of what it needs.
 * The worker posts its counts and its result back to the GUI thread, where a cancelled flag makes
 * them fall away. trashSelected() then works from the listed items and the identities recorded
 * with them.
 */
#include "deepclean/DeepCleanLargeFilesFlow.h"

#include "core/CancellationFlag.h"
#include "deepclean/DeepCleanContext.h"
#include "deepclean/DeepCleanStateHolder.h"
#include "platform/home/Defaults.h"
#include "platform/system/Workers.h"

#include <QPointer>

#include <algorithm>

namespace tarnwick {
namespace {

// A stored size has to equal one of these to be taken over: 60'000'000 is ignored, 50'000'000 is
// not.
constexpr qint64 allowedMinSizes[] = {10'000'000,    50'000'000,    100'000'000,   500'000'000,
                                      1'000'000'000, 2'000'000'000, 5'000'000'000, 10'000'000'000};

}  // namespace

DeepCleanLargeFilesFlow::DeepCleanLargeFilesFlow(const DeepCleanContext& context, DeepCleanStateHolder& state,
                                                 DeepCleanLargeFileScan scan)
    : context_(context), state_(state), scan_(std::move(scan)), cancellation_(std::make_shared<CancellationFlag>())
{
    // A caller may hand in its own search; without one the real scanner is called with the same
    // arguments.
    if (!scan_) {
        scan_ = [](qint64 minSize, std::optional<int> older, int limit, const QStringList& roots,
                   const CancellationFlag& flag, const std::function<void(int)>& progress,
                   std::chrono::system_clock::time_point now) {
            return LargeFileScanner::scan(minSize, older, limit, roots, flag, progress, now);
        };
    }
    // Anything but one of the offered sizes (no value reads as 0) leaves the default.
    if (const qint64 stored = context_.defaults().integer(minSizeKey);
        std::find(std::begin(allowedMinSizes), std::end(allowedMinSizes), stored) != std::end(allowedMinSizes))
        setMinSizeBytes(stored);
}

DeepCleanLargeFilesFlow::~DeepCleanLargeFilesFlow() = default;

// A size equal to the current one returns early, so a stored 1'000'000'000, which is the default,
// starts no scan when the constructor passes it on. Signals sent during construction reach no
// outside listener, since nobody can have connected yet.
void DeepCleanLargeFilesFlow::setMinSizeBytes(qint64 bytes)
{
    auto& files = state_.edit().largeFiles;
    if (bytes == files.minSizeBytes)
        return;
    files.minSizeBytes = bytes;
    emit minSizeBytesChanged();
    context_.defaults().set(minSizeKey, QVariant::fromValue<qint64>(bytes));
    scan();
}

// Unlike the size, the age is kept in the state alone and is not written to the settings.
void DeepCleanLargeFilesFlow::setOlderThanDays(int days)
{
    auto& files = state_.edit().largeFiles;
    if (days == files.olderThanDays)
        return;
    files.olderThanDays = days;
    emit olderThanDaysChanged();
    scan();
}

void DeepCleanLargeFilesFlow::scan()
{
    state_.clearMessages();
    cancellation_->cancel();
    // Each scan needs a flag object of its own: the older worker still holds the old one, and
    // resetting that would let its late results through again.
    auto flag = std::make_shared<CancellationFlag>();
    cancellation_ = flag;

    auto& files = state_.edit().largeFiles;
    files.isScanning = true;
    emit isScanningChanged();
    files.hasScanned = false;
    emit hasScannedChanged();
    files.progress = 0;
    emit progressChanged();
    files.items.clear();
    files.skippedRoots.clear();
    emit itemsChanged();
    // The selection goes with the list, because allSelected() compares only the two counts and
    // relies on selected paths being listed ones.
    files.selectedPaths.clear();
    emit selectedPathsChanged();

    // From here on the worker gets copies, since the GUI thread may change the state while the
    // search runs.
    const qint64 minSize = files.minSizeBytes;
    // 0 or less means no age filter: 0 gives nullopt, 30 gives 30.
    const std::optional<int> older = files.olderThanDays >= 1 ? std::optional(files.olderThanDays) : std::nullopt;
    const QString home = context_.home();
    const QStringList roots = LargeFileScanner::defaultRoots(home);
    const auto now = context_.now();
    // The flow may be destroyed while the worker runs; a QPointer then turns null instead of
    // dangling.
    QPointer<DeepCleanLargeFilesFlow> self(this);
    Workers::runNow([self, flag, search = scan_, minSize, older, roots, now, home] {
        const auto progress = [self, flag](int count) {
            postToGui(self, [flag, count](DeepCleanLargeFilesFlow& flow) {
                // Checked on delivery, not when posting: scan() has set the progress back to 0,
                // and a late count of 1200 from the older search would overwrite it.
                if (flag->isCancelled())
                    return;
                flow.state_.edit().largeFiles.progress = count;
                emit flow.progressChanged();
            });
        };
        // The skipped folders travel with the result, so that list and skippedRoots change
        // together under the one itemsChanged().
        const LargeFileScanner::Roots walked = LargeFileScanner::resolveRoots(roots, home);
        QList<LargeFileScanner::Item> items = search(minSize, older, limit, walked.walk, *flag, progress, now);
        postToGui(self, [flag, items = std::move(items), skipped = walked.skipped](DeepCleanLargeFilesFlow& flow) {
            // The result of a cancelled search ends here, before it can replace the list of a
            // newer scan or switch off its isScanning.
            if (flag->isCancelled())
                return;
            auto& files = flow.state_.edit().largeFiles;
            files.items = items;
            files.skippedRoots = skipped;
            emit flow.itemsChanged();
            // The items are in place before the two flags change, so a listener to either signal
            // finds the finished list.
            files.isScanning = false;
            emit flow.isScanningChanged();
            files.hasScanned = true;
            emit flow.hasScannedChanged();
        });
    });
}

void DeepCleanLargeFilesFlow::cancel()
{
    cancellation_->cancel();
    // A cancelled result no longer resets isScanning, so it is done here. hasScanned stays false,
    // which tells a stopped scan from one that found nothing.
    if (auto& files = state_.edit().largeFiles; files.isScanning) {
        files.isScanning = false;
        emit isScanningChanged();
    }
}

void DeepCleanLargeFilesFlow::toggle(const LargeFileScanner::Item& item)
{
    auto& selected = state_.edit().largeFiles.selectedPaths;
    // remove() reports whether the path was in the set, so one call both tests and deselects.
    if (!selected.remove(item.path))
        selected.insert(item.path);
    emit selectedPathsChanged();
}

void DeepCleanLargeFilesFlow::selectAll(bool all)
{
    auto& files = state_.edit().largeFiles;
    QSet<QString> paths;
    if (all) {
        for (const auto& item : files.items)
            paths.insert(item.path);
    }
    files.selectedPaths = paths;
    emit selectedPathsChanged();
}

void DeepCleanLargeFilesFlow::trashSelected()
{
    // selected() returns a list of its own, and the state's list is edited only after the loop
    // below.
    const QList<LargeFileScanner::Item> chosen = state_.state().largeFiles.selected();
    if (chosen.isEmpty())
        return;
    state_.setMessages(std::nullopt, std::nullopt);
    QSet<QString> trashed;
    int failures = 0;
    QStringList causes;
    for (const auto& file : chosen) {
        // Only the file the scan found, where it found it: one written anew under the name since (even
        // with the old inode number) or reached through another mount stays.
        const auto pinned = pinRecorded(file.path, file.identity, file.mountId);
        // The identity is dereferenced only when the file was pinned; otherwise the item counts as
        // changed and trashPinned() is not called.
        const auto moved =
            pinned ? context_.trashPinned(file.path, *file.identity) : std::unexpected(RecycleError::changed());
        if (moved) {
            trashed.insert(file.path);
            continue;
        }
        ++failures;
        causes << context_.failedItemText(file.path, moved.error());
    }
    auto& files = state_.edit().largeFiles;
    // Only files that really moved leave the list and the selection; the failed ones stay selected
    // and can be tried again.
    files.items.removeIf([&](const LargeFileScanner::Item& item) { return trashed.contains(item.path); });
    emit itemsChanged();
    files.selectedPaths.subtract(trashed);
    emit selectedPathsChanged();
    // The success text needs zero failures. With 5 files chosen and 2 failing, 3 rows go and only
    // the error banner is set: the text with the count 2 first, then the causes, joined by line
    // breaks.
    if (failures == 0)
        state_.setMessages(context_.text(QStringLiteral("transfer.trashDone"), {int(trashed.size())}), std::nullopt);
    else
        state_.setMessages(
            std::nullopt,
            (QStringList{context_.text(QStringLiteral("transfer.trashFailed"), {failures})} + causes).join(u'\n'));
}

void DeepCleanLargeFilesFlow::forget(const QSet<QString>& paths)
{
    auto& files = state_.edit().largeFiles;
    if (files.items.removeIf([&](const LargeFileScanner::Item& item) { return paths.contains(item.path); }) > 0)
        emit itemsChanged();
    // Collected with |=, which evaluates its right side each time, so the remaining paths are
    // still removed after a first hit; || would stop there.
    bool deselected = false;
    for (const QString& path : paths)
        deselected |= files.selectedPaths.remove(path);
    if (deselected)
        emit selectedPathsChanged();
}

}  // namespace tarnwick
