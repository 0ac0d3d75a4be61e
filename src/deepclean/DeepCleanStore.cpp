#include "deepclean/DeepCleanStore.h"

#include "core/CancellationFlag.h"
#include "core/LanguageStore.h"
#include "cleanup/executor/CleanExecutor.h"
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
#include "scan/SystemCategoriesLoader.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarnwick {
namespace {

constexpr qint64 allowedMinSizes[] = {10'000'000,    50'000'000,    100'000'000,   500'000'000,
                                      1'000'000'000, 2'000'000'000, 5'000'000'000, 10'000'000'000};

// The file at `path` held open when it is still the one a scan recorded: the same identity on the same
// mount, and still a regular file. While it is held its inode cannot be freed, so its number cannot pass
// to another file: a later check of device and inode alone then means this file.
struct Pinned {
    UniqueFd fd;
    struct stat st {};
};

std::optional<Pinned> pinRecorded(const QString& path, const std::optional<FileIdentity>& identity,
                                  const std::optional<std::uint64_t>& mountId)
{
    if (!identity)
        return std::nullopt;
    Pinned pinned{UniqueFd(DirWalker::openPath(path, O_PATH | O_NOFOLLOW))};
    if (!pinned.fd)
        return std::nullopt;
    const auto now = fileIdentityOf(pinned.fd.get());
    if (!now || !sameFile(*identity, *now))
        return std::nullopt;
    if (mountId) {
        const auto mount = mountIdOf(pinned.fd.get());
        if (!mount || *mount != *mountId)
            return std::nullopt;
    }
    if (::fstat(pinned.fd.get(), &pinned.st) != 0 || !S_ISREG(pinned.st.st_mode))
        return std::nullopt;
    return pinned;
}

// Length and modification time as the duplicate scan saw them: a copy (or kept file) written since is
// no longer known to hold the content the group was made of.
bool unchangedSinceScan(const DuplicateScanner::FileItem& file, const struct stat& st)
{
    const DuplicateScanner::FileTime modified{std::chrono::seconds(st.st_mtim.tv_sec) +
                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    return qint64(st.st_size) == file.sizeBytes && modified == file.modifiedAt;
}

// Moves a pinned file. The recycler checks the identity once more at the move; with the file pinned its
// inode number can only be its own, so nothing swapped in since goes instead.
std::expected<void, RecycleError> trashPinned(Recycler* recycler, const QString& path, const FileIdentity& identity)
{
    if (!recycler)
        return std::unexpected(RecycleError::changed());
    return recycler->trashIdentified(path, identity);
}

}  // namespace

QString DeepCleanStore::rawValue(Tab tab)
{
    switch (tab) {
    case Tab::largeFiles: return QStringLiteral("largeFiles");
    case Tab::duplicates: return QStringLiteral("duplicates");
    case Tab::appData: return QStringLiteral("appData");
    case Tab::snapshots: return QStringLiteral("snapshots");
    }
    return {};
}

std::optional<DeepCleanStore::Tab> DeepCleanStore::tabFromRawValue(const QString& raw)
{
    for (const Tab tab : allTabs()) {
        if (rawValue(tab) == raw)
            return tab;
    }
    return std::nullopt;
}

const QList<DeepCleanStore::Tab>& DeepCleanStore::allTabs()
{
    static const QList<Tab> tabs{Tab::largeFiles, Tab::duplicates, Tab::appData, Tab::snapshots};
    return tabs;
}

DeepCleanStore::DeepCleanStore(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)), duplicateCancellation_(std::make_shared<CancellationFlag>()),
      cancellation_(std::make_shared<CancellationFlag>()), transferCancellation_(std::make_shared<CancellationFlag>())
{
    if (!deps_.largeFileScan) {
        deps_.largeFileScan = [](qint64 minSize, std::optional<int> older, int limit, const QStringList& roots,
                                 const CancellationFlag& flag, const std::function<void(int)>& progress,
                                 std::chrono::system_clock::time_point now) {
            return LargeFileScanner::scan(minSize, older, limit, roots, flag, progress, now);
        };
    }
    if (!deps_.duplicateScan) {
        deps_.duplicateScan = [](qint64 minSize, const QStringList& roots, int maxFiles, int maxGroups,
                                 const CancellationFlag& flag, const std::function<void(int)>& progress) {
            return DuplicateScanner::scan(minSize, roots, maxFiles, maxGroups, flag, progress);
        };
    }
    if (deps_.home.isEmpty())
        deps_.home = AppPaths::homeFolder();
    if (!deps_.clock)
        deps_.clock = [] { return std::chrono::system_clock::now(); };
    // Anything but one of the offered sizes (no value reads as 0) leaves the default.
    if (const qint64 stored = defaults().integer(minSizeKey);
        std::find(std::begin(allowedMinSizes), std::end(allowedMinSizes), stored) != std::end(allowedMinSizes))
        setMinSizeBytes(stored);
    if (!deps_.mounts)
        deps_.mounts = MountInfo::system();
    if (deps_.sysRoot.isEmpty())
        deps_.sysRoot = QStringLiteral("/sys");
    deps_.transferOptions.recycler = deps_.recycler;
    HelperClient* helper = deps_.helper;
    auto client = [helper]() -> HelperClient& { return helper ? *helper : HelperClient::shared(); };
    SnapshotBackend& backend = deps_.snapshotBackend;
    if (!backend.helperEnabled)
        backend.helperEnabled = [client] { return client().services().status() == HelperServiceStatus::enabled; };
    if (!backend.list) {
        SnapshotScanner::Sources sources;
        sources.helperEnabled = backend.helperEnabled;
        sources.helperListing = [client]() -> std::expected<QJsonObject, QString> {
            auto reply = client().listLocalSnapshots();
            if (!reply)
                return std::unexpected(HelperClient::description(reply.error()));
            return *reply;
        };
        backend.list = [sources] { return SnapshotScanner::listOnThisSystem(std::chrono::seconds(10), sources); };
    }
    if (!backend.helperVersion)
        backend.helperVersion = [client] { return client().protocolVersion(); };
    if (!backend.deleteSnapshots) {
        backend.deleteSnapshots =
            [client](const QStringList& names) -> std::expected<SnapshotBackend::Deletion, QString> {
            auto result = client().deleteLocalSnapshots(names);
            if (!result)
                return std::unexpected(HelperClient::description(result.error()));
            return SnapshotBackend::Deletion{result->deleted, result->failures};
        };
    }
    if (!backend.volumeAvailableBytes) {
        backend.volumeAvailableBytes = [mounts = deps_.mounts](const QStringList& names) -> std::optional<qint64> {
            const auto folders = SnapshotScanner::volumesOf(names, std::chrono::seconds(10));
            if (!folders)
                return std::nullopt;
            // btrfs shows each subvolume as a device of its own: two configurations may share one volume.
            QStringList volumes;
            for (const QString& folder : *folders)
                if (std::none_of(volumes.begin(), volumes.end(),
                                 [&](const QString& v) { return onSameVolume(v, folder, *mounts); }))
                    volumes << folder;
            qint64 total = 0;
            for (const QString& volume : volumes) {
                const auto space = DiskSpace::snapshot(volume);
                if (!space)
                    return std::nullopt;
                total += space->availableBytes;
            }
            return total;
        };
    }
    loadSavedDestination();
}

DeepCleanStore::~DeepCleanStore() = default;

Defaults& DeepCleanStore::defaults() const
{
    return deps_.defaults ? *deps_.defaults : Defaults::standard();
}

QString DeepCleanStore::text(const QString& key, const QVariantList& args) const
{
    LanguageStore& language = LanguageStore::shared();
    (void)language.token();  // read first, as every look-up of these windows does
    return formatLocalized(language.bundle().textFor(key, args), args);
}

void DeepCleanStore::setTab(Tab tab)
{
    if (tab == state_.tab)
        return;
    state_.tab = tab;
    emit tabChanged();
    clearMessages();
}

void DeepCleanStore::setMinSizeBytes(qint64 bytes)
{
    if (bytes == state_.largeFiles.minSizeBytes)
        return;
    state_.largeFiles.minSizeBytes = bytes;
    emit minSizeBytesChanged();
    defaults().set(minSizeKey, QVariant::fromValue<qint64>(bytes));
    startLargeFileScan();
}

void DeepCleanStore::setOlderThanDays(int days)
{
    if (days == state_.largeFiles.olderThanDays)
        return;
    state_.largeFiles.olderThanDays = days;
    emit olderThanDaysChanged();
    startLargeFileScan();
}

void DeepCleanStore::setSelectedDuplicatePaths(const QSet<QString>& paths)
{
    if (paths == state_.duplicates.selectedPaths)
        return;
    state_.duplicates.selectedPaths = paths;
    emit selectedDuplicatePathsChanged();
}

void DeepCleanStore::startLargeFileScan()
{
    clearMessages();
    cancellation_->cancel();
    auto flag = std::make_shared<CancellationFlag>();
    cancellation_ = flag;

    state_.largeFiles.isScanning = true;
    emit isScanningChanged();
    state_.largeFiles.hasScanned = false;
    emit hasScannedChanged();
    state_.largeFiles.progress = 0;
    emit scanProgressChanged();
    state_.largeFiles.items.clear();
    state_.largeFiles.skippedRoots.clear();
    emit largeFilesChanged();
    state_.largeFiles.selectedPaths.clear();
    emit selectedPathsChanged();

    const qint64 minSize = state_.largeFiles.minSizeBytes;
    const std::optional<int> older =
        state_.largeFiles.olderThanDays >= 1 ? std::optional(state_.largeFiles.olderThanDays) : std::nullopt;
    const QStringList roots = LargeFileScanner::defaultRoots(deps_.home);
    const auto now = deps_.clock();
    QPointer<DeepCleanStore> self(this);
    Workers::runNow([self, flag, scan = deps_.largeFileScan, minSize, older, roots, now, home = deps_.home] {
        const auto progress = [self, flag](int count) {
            postToGui(self, [flag, count](DeepCleanStore& store) {
                if (flag->isCancelled())
                    return;
                store.state_.largeFiles.progress = count;
                emit store.scanProgressChanged();
            });
        };
        const LargeFileScanner::Roots walked = LargeFileScanner::resolveRoots(roots, home);
        QList<LargeFileScanner::Item> items = scan(minSize, older, largeFileLimit, walked.walk, *flag, progress, now);
        postToGui(self, [flag, items = std::move(items), skipped = walked.skipped](DeepCleanStore& store) {
            if (flag->isCancelled())
                return;
            store.state_.largeFiles.items = items;
            store.state_.largeFiles.skippedRoots = skipped;
            emit store.largeFilesChanged();
            store.state_.largeFiles.isScanning = false;
            emit store.isScanningChanged();
            store.state_.largeFiles.hasScanned = true;
            emit store.hasScannedChanged();
        });
    });
}

void DeepCleanStore::cancelLargeFileScan()
{
    cancellation_->cancel();
    if (state_.largeFiles.isScanning) {
        state_.largeFiles.isScanning = false;
        emit isScanningChanged();
    }
}

void DeepCleanStore::scanDuplicates()
{
    clearMessages();
    duplicateCancellation_->cancel();
    auto flag = std::make_shared<CancellationFlag>();
    duplicateCancellation_ = flag;

    state_.duplicates.isScanning = true;
    emit isScanningDuplicatesChanged();
    state_.duplicates.hasScanned = false;
    emit hasScannedDuplicatesChanged();
    state_.duplicates.progress = 0;
    emit duplicateProgressChanged();
    state_.duplicates.groups.clear();
    state_.duplicates.cut = false;
    state_.duplicates.skippedRoots.clear();
    emit duplicateGroupsChanged();
    state_.duplicates.selectedPaths.clear();
    emit selectedDuplicatePathsChanged();

    const QStringList roots = DuplicateScanner::defaultRoots(deps_.home);
    QPointer<DeepCleanStore> self(this);
    Workers::runNow([self, flag, scan = deps_.duplicateScan, roots, home = deps_.home] {
        const auto progress = [self, flag](int count) {
            postToGui(self, [flag, count](DeepCleanStore& store) {
                if (flag->isCancelled())
                    return;
                store.state_.duplicates.progress = count;
                emit store.duplicateProgressChanged();
            });
        };
        const LargeFileScanner::Roots walked = LargeFileScanner::resolveRoots(roots, home);
        DuplicateScanner::Result result =
            scan(duplicateMinSize, walked.walk, duplicateMaxFiles, duplicateMaxGroups, *flag, progress);
        postToGui(self, [flag, result = std::move(result), skipped = walked.skipped](DeepCleanStore& store) {
            if (flag->isCancelled())
                return;
            store.state_.duplicates.groups = result.groups;
            store.state_.duplicates.cut = result.cut;
            store.state_.duplicates.skippedRoots = skipped;
            emit store.duplicateGroupsChanged();
            store.state_.duplicates.isScanning = false;
            emit store.isScanningDuplicatesChanged();
            store.state_.duplicates.hasScanned = true;
            emit store.hasScannedDuplicatesChanged();
        });
    });
}

void DeepCleanStore::cancelDuplicateScan()
{
    duplicateCancellation_->cancel();
    if (state_.duplicates.isScanning) {
        state_.duplicates.isScanning = false;
        emit isScanningDuplicatesChanged();
    }
}

void DeepCleanStore::cancelAll()
{
    cancelLargeFileScan();
    cancelDuplicateScan();
    if (snapshotTask_)
        snapshotTask_->cancel();
    if (state_.snapshots.isScanning) {
        state_.snapshots.isScanning = false;
        emit snapshotStateChanged();
    }
}

void DeepCleanStore::toggle(const LargeFileScanner::Item& item)
{
    if (!state_.largeFiles.selectedPaths.remove(item.path))
        state_.largeFiles.selectedPaths.insert(item.path);
    emit selectedPathsChanged();
}

void DeepCleanStore::toggleDuplicate(const DuplicateScanner::FileItem& file)
{
    if (!state_.duplicates.selectedPaths.remove(file.path))
        state_.duplicates.selectedPaths.insert(file.path);
    emit selectedDuplicatePathsChanged();
}

void DeepCleanStore::selectAllLargeFiles(bool all)
{
    QSet<QString> paths;
    if (all) {
        for (const auto& item : state_.largeFiles.items)
            paths.insert(item.path);
    }
    state_.largeFiles.selectedPaths = paths;
    emit selectedPathsChanged();
}

void DeepCleanStore::setMessages(std::optional<QString> transfer, std::optional<QString> error)
{
    state_.messages.transfer = std::move(transfer);
    state_.messages.error = std::move(error);
    emit messagesChanged();
}

void DeepCleanStore::clearMessages()
{
    state_.messages.transfer.reset();
    state_.messages.error.reset();
    state_.messages.snapshot.reset();
    state_.messages.snapshotError.reset();
    emit messagesChanged();
}

void DeepCleanStore::trashSelectedLargeFiles()
{
    const QList<LargeFileScanner::Item> files = state_.largeFiles.selected();
    if (files.isEmpty())
        return;
    setMessages(std::nullopt, std::nullopt);
    QSet<QString> trashed;
    int failures = 0;
    QStringList causes;
    for (const auto& file : files) {
        // Only the file the scan found, where it found it: one written anew under the name since (even
        // with the old inode number) or reached through another mount stays.
        const auto pinned = pinRecorded(file.path, file.identity, file.mountId);
        const auto moved =
            pinned ? trashPinned(deps_.recycler, file.path, *file.identity) : std::unexpected(RecycleError::changed());
        if (moved) {
            trashed.insert(file.path);
            continue;
        }
        ++failures;
        causes << failedItemText(file.path, moved.error());
    }
    state_.largeFiles.items.removeIf([&](const LargeFileScanner::Item& item) { return trashed.contains(item.path); });
    emit largeFilesChanged();
    state_.largeFiles.selectedPaths.subtract(trashed);
    emit selectedPathsChanged();
    if (failures == 0)
        setMessages(text(QStringLiteral("transfer.trashDone"), {int(trashed.size())}), std::nullopt);
    else
        setMessages(std::nullopt, (QStringList{text(QStringLiteral("transfer.trashFailed"), {failures})} + causes)
                                      .join(u'\n'));
}

QString DeepCleanStore::failedItemText(const QString& path, const RecycleError& reason) const
{
    const QString cause = CleanExecutor::failureText(
        reason, [this](const QString& key) { return text(key, {}); }, deps_.home);
    return text(QStringLiteral("deepclean.trash.failedItem"), {path.section(u'/', -1), cause});
}

void DeepCleanStore::trashSelectedDuplicates()
{
    if (state_.duplicates.selectedFiles().isEmpty())
        return;
    setMessages(std::nullopt, std::nullopt);
    QSet<QString> trashed;
    qint64 freed = 0;
    int count = 0;
    int failures = 0;
    int sharedData = 0;  // moved copies whose data another name keeps
    QStringList causes;
    for (const auto& group : state_.duplicates.groups) {
        // The first file is the copy that stays; it is never moved.
        QList<DuplicateScanner::FileItem> chosen;
        for (qsizetype i = 1; i < group.files.size(); ++i) {
            if (state_.duplicates.selectedPaths.contains(group.files[i].path))
                chosen << group.files[i];
        }
        if (chosen.isEmpty())
            continue;
        // The copies are extra only while the kept one is still there as the scan saw it.
        const DuplicateScanner::FileItem& kept = group.files.first();
        const auto keptNow = pinRecorded(kept.path, kept.identity, kept.mountId);
        if (!keptNow || !unchangedSinceScan(kept, keptNow->st)) {
            failures += int(chosen.size());
            causes << text(QStringLiteral("deepclean.dup.keptChanged"), {kept.path.section(u'/', -1)});
            continue;
        }
        for (const auto& file : chosen) {
            // The user chose it as an identical copy; one that changed since the scan is not that any more.
            const auto pinned = pinRecorded(file.path, file.identity, file.mountId);
            const auto moved = pinned && unchangedSinceScan(file, pinned->st)
                                   ? trashPinned(deps_.recycler, file.path, *file.identity)
                                   : std::unexpected(RecycleError::changed());
            if (!moved) {
                ++failures;
                causes << failedItemText(file.path, moved.error());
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
    state_.duplicates.selectedPaths.subtract(trashed);
    emit selectedDuplicatePathsChanged();
    QList<DuplicateScanner::Group> rebuilt;
    for (const auto& group : state_.duplicates.groups) {
        DuplicateScanner::Group kept{group.contentHash, group.sizeBytes, {}};
        for (const auto& file : group.files) {
            if (!trashed.contains(file.path))
                kept.files << file;
        }
        if (kept.files.size() >= 2)
            rebuilt << kept;
    }
    state_.duplicates.groups = rebuilt;
    emit duplicateGroupsChanged();
    const QString size = SizeAccountant::format(freed).text();
    if (failures > 0)
        setMessages(std::nullopt,
                    (QStringList{text(QStringLiteral("transfer.trashFailed"), {failures})} + causes).join(u'\n'));
    else if (sharedData > 0)
        setMessages(text(QStringLiteral("deepclean.dup.doneShared"), {count, size, sharedData}), std::nullopt);
    else
        setMessages(text(QStringLiteral("deepclean.dup.done"), {count, size}), std::nullopt);
}

}  // namespace tarnwick

namespace tarnwick {

void DeepCleanStore::clearMessage(Message which)
{
    std::optional<QString>* message = nullptr;
    switch (which) {
    case Message::transfer: message = &state_.messages.transfer; break;
    case Message::error: message = &state_.messages.error; break;
    case Message::destination: message = &state_.messages.destination; break;
    case Message::snapshot: message = &state_.messages.snapshot; break;
    case Message::snapshotError: message = &state_.messages.snapshotError; break;
    }
    if (!message || !*message)
        return;
    message->reset();
    emit messagesChanged();
}

}  // namespace tarnwick
