#include "deepclean/DeepCleanDuplicatesFlow.h"

#include "core/CancellationFlag.h"
#include "deepclean/DeepCleanContext.h"
#include "deepclean/DeepCleanStateHolder.h"
#include "platform/system/Workers.h"
#include "scan/SizeAccountant.h"

#include <QPointer>

namespace tarnwick {
namespace {

// Length, modification and change time as the search saw them: a copy (or kept file) written since is no longer
// known to hold the content the group was made of, even with its modification time put back.
bool unchangedSinceScan(const DuplicateScanner::FileItem& file, const struct stat& st)
{
    const DuplicateScanner::FileTime modified{std::chrono::seconds(st.st_mtim.tv_sec) +
                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    if (qint64(st.st_size) != file.sizeBytes || modified != file.modifiedAt)
        return false;
    if (!file.identity || !file.identity->change)
        return true;
    return file.identity->change->seconds == st.st_ctim.tv_sec &&
           file.identity->change->nanoseconds == std::uint32_t(st.st_ctim.tv_nsec);
}

}  // namespace

DeepCleanDuplicatesFlow::DeepCleanDuplicatesFlow(const DeepCleanContext& context, DeepCleanStateHolder& state,
                                                 DeepCleanDuplicateScan scan)
    : context_(context), state_(state), scan_(std::move(scan)), cancellation_(std::make_shared<CancellationFlag>())
{
    if (!scan_) {
        scan_ = [](qint64 minSize, const QStringList& roots, int maxFiles, int maxGroups, const CancellationFlag& flag,
                   const std::function<void(int)>& progress) {
            return DuplicateScanner::scan(minSize, roots, maxFiles, maxGroups, flag, progress);
        };
    }
}

DeepCleanDuplicatesFlow::~DeepCleanDuplicatesFlow() = default;

void DeepCleanDuplicatesFlow::scan()
{
    state_.clearMessages();
    cancellation_->cancel();
    auto flag = std::make_shared<CancellationFlag>();
    cancellation_ = flag;

    auto& duplicates = state_.edit().duplicates;
    duplicates.isScanning = true;
    emit isScanningChanged();
    duplicates.hasScanned = false;
    emit hasScannedChanged();
    duplicates.progress = 0;
    emit progressChanged();
    duplicates.groups.clear();
    duplicates.cut = false;
    duplicates.skippedRoots.clear();
    emit groupsChanged();
    duplicates.selectedPaths.clear();
    emit selectedPathsChanged();

    const QString home = context_.home();
    const QStringList roots = DuplicateScanner::defaultRoots(home);
    QPointer<DeepCleanDuplicatesFlow> self(this);
    Workers::runNow([self, flag, search = scan_, roots, home] {
        const auto progress = [self, flag](int count) {
            postToGui(self, [flag, count](DeepCleanDuplicatesFlow& flow) {
                if (flag->isCancelled())
                    return;
                flow.state_.edit().duplicates.progress = count;
                emit flow.progressChanged();
            });
        };
        const LargeFileScanner::Roots walked = LargeFileScanner::resolveRoots(roots, home);
        DuplicateScanner::Result result = search(minSize, walked.walk, maxFiles, maxGroups, *flag, progress);
        postToGui(self, [flag, result = std::move(result), skipped = walked.skipped](DeepCleanDuplicatesFlow& flow) {
            if (flag->isCancelled())
                return;
            auto& duplicates = flow.state_.edit().duplicates;
            duplicates.groups = result.groups;
            duplicates.cut = result.cut;
            duplicates.skippedRoots = skipped;
            emit flow.groupsChanged();
            duplicates.isScanning = false;
            emit flow.isScanningChanged();
            duplicates.hasScanned = true;
            emit flow.hasScannedChanged();
        });
    });
}

void DeepCleanDuplicatesFlow::cancel()
{
    cancellation_->cancel();
    if (auto& duplicates = state_.edit().duplicates; duplicates.isScanning) {
        duplicates.isScanning = false;
        emit isScanningChanged();
    }
}

void DeepCleanDuplicatesFlow::toggle(const DuplicateScanner::FileItem& file)
{
    auto& selected = state_.edit().duplicates.selectedPaths;
    if (!selected.remove(file.path))
        selected.insert(file.path);
    emit selectedPathsChanged();
}

void DeepCleanDuplicatesFlow::setSelectedPaths(const QSet<QString>& paths)
{
    auto& selected = state_.edit().duplicates.selectedPaths;
    if (paths == selected)
        return;
    selected = paths;
    emit selectedPathsChanged();
}

void DeepCleanDuplicatesFlow::trashSelected()
{
    auto& duplicates = state_.edit().duplicates;
    if (duplicates.selectedFiles().isEmpty())
        return;
    state_.setMessages(std::nullopt, std::nullopt);
    QSet<QString> trashed;
    qint64 freed = 0;
    int count = 0;
    int failures = 0;
    int sharedData = 0;  // moved copies whose data another name keeps
    QStringList causes;
    for (const auto& group : duplicates.groups) {
        // The first file is the copy that stays; it is never moved.
        QList<DuplicateScanner::FileItem> chosen;
        for (qsizetype i = 1; i < group.files.size(); ++i) {
            if (duplicates.selectedPaths.contains(group.files[i].path))
                chosen << group.files[i];
        }
        if (chosen.isEmpty())
            continue;
        // The copies are extra only while the kept one is still there as the scan saw it.
        const DuplicateScanner::FileItem& kept = group.files.first();
        const auto keptNow = pinRecorded(kept.path, kept.identity, kept.mountId);
        if (!keptNow || !unchangedSinceScan(kept, keptNow->st)) {
            failures += int(chosen.size());
            causes << context_.text(QStringLiteral("deepclean.dup.keptChanged"), {kept.path.section(u'/', -1)});
            continue;
        }
        for (const auto& file : chosen) {
            // The user chose it as an identical copy; one that changed since the scan is not that any more.
            const auto pinned = pinRecorded(file.path, file.identity, file.mountId);
            const auto moved = pinned && unchangedSinceScan(file, pinned->st)
                                   ? context_.trashPinned(file.path, *file.identity)
                                   : std::unexpected(RecycleError::changed());
            if (!moved) {
                ++failures;
                causes << context_.failedItemText(file.path, moved.error());
                continue;
            }
            trashed.insert(file.path);
            ++count;
            if (pinned->st.st_nlink <= 1)
                freed += file.sizeBytes;
            else
                ++sharedData;
        }
    }
    duplicates.selectedPaths.subtract(trashed);
    emit selectedPathsChanged();
    QList<DuplicateScanner::Group> rebuilt;
    for (const auto& group : duplicates.groups) {
        DuplicateScanner::Group kept{group.contentHash, group.sizeBytes, {}};
        for (const auto& file : group.files) {
            if (!trashed.contains(file.path))
                kept.files << file;
        }
        if (kept.files.size() >= 2)
            rebuilt << kept;
    }
    duplicates.groups = rebuilt;
    emit groupsChanged();
    const QString size = SizeAccountant::format(freed).text();
    if (failures > 0)
        state_.setMessages(
            std::nullopt,
            (QStringList{context_.text(QStringLiteral("transfer.trashFailed"), {failures})} + causes).join(u'\n'));
    else if (sharedData > 0)
        state_.setMessages(context_.text(QStringLiteral("deepclean.dup.doneShared"), {count, size, sharedData}),
                           std::nullopt);
    else
        state_.setMessages(context_.text(QStringLiteral("deepclean.dup.done"), {count, size}), std::nullopt);
}

}  // namespace tarnwick
