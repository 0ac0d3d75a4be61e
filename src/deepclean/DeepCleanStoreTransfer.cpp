#include "deepclean/DeepCleanStore.h"

#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "cleanup/executor/HelperClient.h"
#include "deepclean/TransferDestination.h"
#include "platform/HelperServiceManager.h"
#include "scan/DiskSpace.h"
#include "platform/AppPaths.h"
#include "platform/Bookmark.h"
#include "platform/FolderChooser.h"
#include "platform/MountInfo.h"
#include "platform/Defaults.h"
#include "platform/DirWalker.h"
#include "platform/FileIdentity.h"
#include "platform/Format.h"
#include "platform/Recycler.h"
#include "platform/UniqueFd.h"
#include "platform/Workers.h"
#include "scan/SizeAccountant.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

// Where large files are moved to, and the move itself.
namespace tarnwick {

const MountInfo& DeepCleanStore::mounts() const
{
    return *deps_.mounts;
}

std::optional<QString> DeepCleanStore::validateDestination(const QString& folder) const
{
    const auto refusal = destinationRefusal(folder, deps_.home, mounts(), deps_.sysRoot);
    return refusal ? std::optional(text(*refusal, {})) : std::nullopt;
}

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
    if (const auto refusal = validateDestination(*folder)) {
        destinationError_ = refusal;
        emit messagesChanged();
        return;
    }
    destinationRoot_ = folder;
    emit destinationRootChanged();
}

void DeepCleanStore::chooseDestination(QWidget* parent)
{
    if (!deps_.folderChooser)
        return;
    const auto chosen = deps_.folderChooser->chooseFolder(
        parent, text(QStringLiteral("transfer.chooseDestination"), {}), destinationRoot_.value_or(deps_.home));
    if (!chosen || chosen->isEmpty())
        return;
    const auto earlierRefusal = destinationError_;
    destinationError_ = validateDestination(*chosen);
    if (destinationError_) {
        emit messagesChanged();
        return;
    }
    // What was said of a missing or refused destination no longer holds.
    if (errorMessage_ &&
        (*errorMessage_ == text(QStringLiteral("transfer.noDestination"), {}) || errorMessage_ == earlierRefusal))
        errorMessage_.reset();
    emit messagesChanged();
    if (const auto bookmark = Bookmark::create(*chosen, mounts())) {
        defaults().set(bookmarkKey, *bookmark);
        // The path key stands in only for a folder no bookmark could be made of.
        defaults().remove(pathKey);
    } else {
        defaults().set(pathKey, *chosen);
    }
    destinationRoot_ = chosen;
    emit destinationRootChanged();
}

void DeepCleanStore::startTransfer()
{
    if (isTransferring_)
        return;
    if (!destinationRoot_) {
        errorMessage_ = text(QStringLiteral("transfer.noDestination"), {});
        emit messagesChanged();
        return;
    }
    if (const auto refusal = validateDestination(*destinationRoot_)) {
        destinationError_ = refusal;
        errorMessage_ = refusal;
        emit messagesChanged();
        return;
    }
    const QList<LargeFileScanner::Item> files = selectedLargeFiles();
    if (files.isEmpty())
        return;

    isTransferring_ = true;
    emit isTransferringChanged();
    transferProgress_ = 0;
    transferLabel_.clear();
    emit transferProgressChanged();
    transferMessage_.reset();
    errorMessage_.reset();
    destinationError_.reset();
    emit messagesChanged();

    auto flag = std::make_shared<CancellationFlag>();
    transferCancellation_ = flag;
    const QString destination = *destinationRoot_;
    const bool scoped = Bookmark::startAccessing(destination);
    QPointer<DeepCleanStore> self(this);
    Workers::runNow([self, flag, files, destination, scoped, home = deps_.home, options = deps_.transferOptions] {
        const auto progress = [self, flag](const QString& label, double fraction) {
            postToGui(self, [flag, label, fraction](DeepCleanStore& store) {
                if (flag->isCancelled())
                    return;
                store.transferProgress_ = fraction;
                store.transferLabel_ = label;
                emit store.transferProgressChanged();
            });
        };
        TransferService::Outcome outcome =
            TransferService::transfer(files, destination, home, *flag, progress, options);
        if (scoped)
            Bookmark::stopAccessing(destination);
        postToGui(self, [outcome = std::move(outcome)](DeepCleanStore& store) { store.completeTransfer(outcome); });
    });
}

void DeepCleanStore::cancelTransfer()
{
    transferCancellation_->cancel();
}

void DeepCleanStore::completeTransfer(const TransferService::Outcome& outcome)
{
    isTransferring_ = false;
    emit isTransferringChanged();
    transferProgress_ = 0;
    transferLabel_.clear();
    emit transferProgressChanged();

    const qsizetype before = largeFiles_.size();
    largeFiles_.removeIf([&](const LargeFileScanner::Item& item) { return outcome.moved.contains(item.path); });
    if (largeFiles_.size() != before)
        emit largeFilesChanged();
    bool deselected = false;
    for (const auto& [path, copy] : outcome.moved)
        deselected |= selectedPaths_.remove(path);
    if (deselected)
        emit selectedPathsChanged();

    const int moved = int(outcome.moved.size());
    const int failed = int(outcome.failures.size());
    const QString size = SizeAccountant::format(outcome.movedBytes).text();
    if (outcome.cancelled) {
        transferMessage_ = moved > 0 ? text(QStringLiteral("transfer.cancelledPartial"), {moved, size})
                                     : text(QStringLiteral("transfer.cancelled"), {});
    } else if (failed > 0 && moved == 0) {
        // The count alone does not say what to do about it: the causes follow, each once.
        QStringList causes;
        for (const auto& [path, why] : outcome.failures)
            if (!causes.contains(why))
                causes << why;
        constexpr qsizetype shownCauses = 3;
        if (causes.size() > shownCauses) {
            causes.resize(shownCauses);
            causes << QStringLiteral("…");
        }
        errorMessage_ = text(QStringLiteral("transfer.allFailed"), {failed}) + u'\n' + causes.join(u'\n');
    } else {
        const QString summary = failed > 0 ? text(QStringLiteral("transfer.partialDone"), {moved, size, failed})
                                           : text(QStringLiteral("transfer.done"), {moved, size});
        transferMessage_ = summary + u'\n' + text(QStringLiteral("done.trashHint"), {size});
    }
    emit messagesChanged();
}

}  // namespace tarnwick
