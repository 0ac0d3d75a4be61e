#include "relocation/RelocationEngine.h"
#include "relocation/RelocationEngineDetail.h"

#include "relocation/DirectoryVerifier.h"
#include "relocation/VolumeInfo.h"
#include "scan/SizeAccountant.h"

#include <QFile>
#include <QUuid>

#include <algorithm>
#include <cerrno>

namespace tarnwick {

using Kind = RelocationError::Kind;
using namespace relocation_detail;
using ItemKind = RelocationEngine::ItemKind;

namespace {

std::int64_t neededFor(std::int64_t allocated)
{
    return std::int64_t(double(allocated) * 1.05) + 1;
}

// Eight hex digits, redrawn until every name built from it is free (a dangling link counts as taken).
QString freeSuffix(const std::function<QStringList(const QString&)>& namesFor)
{
    QString suffix;
    for (int attempt = 0; attempt < 32; ++attempt) {
        suffix = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().left(8);
        const QStringList names = namesFor(suffix);
        if (std::all_of(names.begin(), names.end(),
                        [](const QString& p) { return RelocationEngine::pathKind(p) == ItemKind::missing; }))
            break;
    }
    return suffix;
}

QString appName(const QString& appID)
{
    const RelocationRule* rule = catalogueApp(appID);
    return rule ? directText(rule->nameKey) : appID;
}

std::unexpected<RelocationError> journalFailure(const QString& why)
{
    return failure(Kind::journalFailed, why);
}

// The journal of one migration or rollback; without a journal every step succeeds and nothing is kept.
class Journal {
public:
    Journal(RelocationJournal* journal, RelocationJournalEntry entry) : journal_(journal), entry_(std::move(entry)) {}
    RelocationJournalEntry& entry() { return entry_; }
    std::expected<void, QString> write(const RecordChange& change = {})
    {
        return journal_ ? journal_->write(entry_, change) : std::expected<void, QString>{};
    }
    // The work is over and nothing of it is left: the entry goes. A failure leaves it for the next load,
    // whose recovery finds nothing to do.
    void close()
    {
        if (journal_)
            journal_->erase(entry_.id);
    }

private:
    RelocationJournal* journal_;
    RelocationJournalEntry entry_;
};

// Who besides the app has the folder in use, if anyone.
std::optional<QString> folderUserName(const FolderUsers& users, const QString& folder)
{
    const auto found = users.processesUsing(folder);
    if (found.isEmpty())
        return std::nullopt;
    return found.first().name;
}

// A copy cannot hold pipes, sockets or devices, and without them it would never verify: they are named before
// anything is copied.
std::optional<QString> specialFilesText(const QString& folder)
{
    bool more = false;
    QStringList found = RelocationEngine::specialFilesInside(folder, 5, &more);
    if (found.isEmpty())
        return std::nullopt;
    if (more)
        found << QStringLiteral("…");
    return found.join(QStringLiteral(", "));
}

RelocationError keptInTwoPlaces(int error, const QString& target, const QString& setAside)
{
    RelocationError e =
        RelocationError::of(Kind::linkFailed, fileErrorDescription(error) + u'\n' + target + u'\n' + setAside);
    e.keptPaths = {target, setAside};
    return e;
}

// What the checks before a migration establish: the move may go ahead, and where everything goes.
struct MigrationPlan {
    QString source;
    VolumeInfo destination;
    QString realDestination;
    std::int64_t allocated = 0;
    QString migrationFolder, appFolder, target;
    FileIdentity sourceIdentity;
};

// The refusals, in their order, before anything is made.
std::expected<MigrationPlan, RelocationError> checkMigration(const RelocationRule& rule, const QString& dataURL,
                                                             const QString& destinationRoot, const QString& home,
                                                             const RelocationEnvironment& environment)
{
    const MountInfo& mounts = *environment.mounts;
    MigrationPlan plan;
    plan.source = standardized(dataURL);
    const QString& source = plan.source;
    if (!source.startsWith(u'/') || !isCandidate(rule, source, home))
        return failure(Kind::sourceMissing);
    switch (RelocationEngine::pathKind(source)) {
    case ItemKind::directory: break;
    case ItemKind::symlink: return failure(Kind::alreadyMigrated);
    default: return failure(Kind::sourceMissing);
    }
    if (RelocationEngine::isAppRunning(rule.appIdentifiers(), *environment.runningApps))
        return failure(Kind::appRunning, directText(rule.nameKey));
    if (const auto user = folderUserName(*environment.folderUsers, source))
        return failure(Kind::folderInUse, *user);

    const auto destination = VolumeInfo::info(destinationRoot, mounts);
    if (!destination || !destination->uuid || destination->uuid->isEmpty() || !destination->isExternal ||
        !isRelocatableFileSystem(destination->fileSystem))
        return failure(Kind::badDestination);
    if (const auto sourceVolume = VolumeInfo::info(source, mounts);
        sourceVolume && sourceVolume->uuid && *sourceVolume->uuid == *destination->uuid)
        return failure(Kind::sameVolume);
    plan.destination = *destination;

    const auto realSource = resolved(source), realDestination = resolved(destinationRoot);
    if (!realSource || !realDestination)
        return failure(Kind::sourceMissing);
    if (*realSource == *realDestination || realDestination->startsWith(withSlash(*realSource)) ||
        realSource->startsWith(withSlash(*realDestination)))
        return failure(Kind::pathOverlap);
    plan.realDestination = *realDestination;
    // What is mounted inside is another folder's data: copying it would hand it over, removing the
    // original would delete it.
    if (const auto inner = RelocationEngine::mountInside(source, mounts))
        return failure(Kind::sourceHoldsMount, *inner);
    if (const auto special = specialFilesText(source))
        return failure(Kind::specialFiles, *special);

    plan.allocated = SizeAccountant::measure(source).allocatedBytes;
    if (const std::int64_t needed = neededFor(plan.allocated); destination->availableBytes < needed) {
        RelocationError e = RelocationError::of(Kind::insufficientSpace);
        e.needed = needed;
        e.available = destination->availableBytes;
        return std::unexpected(e);
    }

    // Built on the resolved destination, so a folder chosen through a link still records its place on the volume.
    plan.migrationFolder = standardized(*realDestination + u'/' + RelocationEngine::migrationFolderName);
    plan.appFolder = plan.migrationFolder + u'/' + rule.id;
    plan.target = plan.appFolder + u'/' + lastComponent(source);
    if (RelocationEngine::pathKind(plan.target) != ItemKind::missing)
        return failure(Kind::targetExists);
    const auto sourceIdentity = RelocationEngine::folderIdentity(source);
    if (!sourceIdentity)
        return failure(Kind::sourceMissing);
    plan.sourceIdentity = *sourceIdentity;
    return plan;
}

// What a migration and a rollback share while they run: the caller's flag, progress and environment, and the
// journal of the work.
class JournalledWork {
protected:
    JournalledWork(const CancellationFlag& cancellation, const RelocationProgress& progress,
                   const RelocationEnvironment& environment)
        : cancellation_(cancellation), progress_(progress), environment_(environment), ops_(*environment.fileOps)
    {
    }

    RelocationJournalEntry& entry() { return journal_->entry(); }
    std::function<bool()> cancellationTest() const
    {
        return [this] { return cancellation_.isCancelled(); };
    }

    void report(RelocationPhase phase, double fraction) const
    {
        if (progress_)
            progress_(phase, fraction);
    }

    const CancellationFlag& cancellation_;
    const RelocationProgress& progress_;
    const RelocationEnvironment& environment_;
    RelocationFileOps& ops_;
    std::optional<Journal> journal_;
};

// One migration once its checks have passed, step by step: each step undoes what the work made so far
// before it reports its error, or leaves it journalled for the next load.
class Migration : JournalledWork {
public:
    Migration(const RelocationRule& rule, MigrationPlan plan, const CancellationFlag& cancellation,
              const RelocationProgress& progress, const RelocationEnvironment& environment, QStringList* linkedOutside)
        : JournalledWork(cancellation, progress, environment), rule_(rule), plan_(std::move(plan)),
          linkedOutside_(linkedOutside)
    {
    }

    std::expected<RelocationRecord, RelocationError> run()
    {
        if (auto journalled = journalNames(); !journalled)
            return std::unexpected(journalled.error());
        if (auto copied = copyAndVerify(); !copied)
            return std::unexpected(copied.error());
        if (auto placed = moveIntoPlace(); !placed)
            return std::unexpected(placed.error());
        if (auto swapped = swapInLink(); !swapped)
            return std::unexpected(swapped.error());
        auto record = recordLink();
        if (record)
            cleanUp();
        return record;
    }

private:
    // Every name the work may leave behind is drawn now and journalled before anything is made.
    std::expected<void, RelocationError> journalNames()
    {
        const QString& source = plan_.source;
        const QString name = lastComponent(source);
        staging_ = plan_.migrationFolder + QStringLiteral("/.staging-") +
                   QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        stagingCopy_ = staging_ + u'/' + name;
        const QString suffix = freeSuffix([&](const QString& s) {
            return QStringList{RelocationEngine::hiddenSibling(source, ".hollisk-old-", s),
                               RelocationEngine::hiddenSibling(source, ".hollisk-link-", s)};
        });
        setAside_ = RelocationEngine::hiddenSibling(source, ".hollisk-old-", suffix);
        newLink_ = RelocationEngine::hiddenSibling(source, ".hollisk-link-", suffix);

        const VolumeInfo& destination = plan_.destination;
        RelocationRecord made;
        made.appID = rule_.id;
        made.bundleIDs = rule_.bundleIDs;
        made.sourcePath = source;
        made.targetPath = plan_.target;
        made.targetRelativePath = RelocationEngine::relativePath(plan_.target, destination.mountURL);
        made.volumeUUID = destination.uuid;
        made.volumeName = destination.name;
        RelocationJournalEntry intent = RelocationJournalEntry::begin(RelocationJournalEntry::Operation::migrate, made);
        intent.stagingPath = staging_;
        intent.stagingRelativePath = RelocationEngine::relativePath(staging_, destination.mountURL);
        intent.setAsidePath = setAside_;
        intent.linkPath = newLink_;
        intent.sourceIdentity = plan_.sourceIdentity;
        journal_.emplace(environment_.journal.get(), intent);
        if (auto written = journal_->write(); !written)
            return journalFailure(written.error());
        destinationIdentity_ = fileIdentityOfPath(plan_.realDestination);
        return {};
    }

    // Copy into a staging folder, make it durable, and prove it equal to the source.
    std::expected<void, RelocationError> copyAndVerify()
    {
        if (const int error = ops_.createFolders(stagingCopy_))
            return abandon(RelocationError::of(Kind::copyFailed, fileErrorDescription(error)));
        entry().copyIdentity = RelocationEngine::folderIdentity(stagingCopy_);
        entry().step = RelocationJournalEntry::Step::copying;
        if (auto written = journal_->write(); !written)
            return abandon(RelocationError::of(Kind::journalFailed, written.error()));
        const std::int64_t total = std::max<std::int64_t>(plan_.allocated, 1);
        const auto isCancelled = cancellationTest();
        if (auto copied = RelocationEngine::copyTree(plan_.source, stagingCopy_, total, isCancelled, progress_, ops_,
                                                     {}, linkedOutside_);
            !copied)
            return abandon(copyError(copied.error()));
        if (isCancelled())
            return abandon(RelocationError::of(Kind::cancelled));
        // Written to the disk before it is read back, so the verification reads the disk and not the cache.
        if (const int error = ops_.syncFileSystem(stagingCopy_))
            return abandon(copyError(RelocationError::of(Kind::copyFailed, fileErrorDescription(error))));
        const auto mismatch =
            DirectoryVerifier::verify(plan_.source, stagingCopy_, isCancelled, [&](std::int64_t, std::int64_t bytes) {
                report(RelocationPhase::verifying, std::min(double(bytes) / double(total), 1.0));
            });
        if (mismatch)
            return abandon(copyError(RelocationError::of(Kind::verificationFailed, *mismatch)));
        // No step is journalled for the verification: until the link stands, a recovery puts everything back
        // whatever the copy's state, and the link is put in place only after this point.
        return {};
    }

    // From here on nothing is interrupted: the swap runs to its end or is undone. The copy moves to its
    // place first.
    std::expected<void, RelocationError> moveIntoPlace()
    {
        report(RelocationPhase::linking, 0.0);
        if (!diskStillHere())
            return abandon(RelocationError::of(Kind::linkFailed, fileErrorDescription(ENODEV)));
        int error = ops_.createFolders(plan_.appFolder);
        if (error == 0)
            error = ops_.rename(stagingCopy_, plan_.target);
        // What stands at the target is not ours unless the move put it there.
        if (error != 0)
            return abandon(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
        error = ops_.syncFolder(plan_.appFolder);
        targetIdentity_ = RelocationEngine::folderIdentity(plan_.target);
        dropStaging();
        if (error != 0)
            return dropTarget(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
        return {};
    }

    // The original goes aside and the link takes its name.
    std::expected<void, RelocationError> swapInLink()
    {
        const QString& source = plan_.source;
        // The app, or anything else, may have begun to use the folder while the copy ran.
        if (RelocationEngine::isAppRunning(rule_.appIdentifiers(), *environment_.runningApps))
            return dropTarget(RelocationError::of(Kind::appRunning, directText(rule_.nameKey)));
        if (const auto user = folderUserName(*environment_.folderUsers, source))
            return dropTarget(RelocationError::of(Kind::folderInUse, *user));
        int error = ops_.rename(source, setAside_);
        if (error != 0)
            return dropTarget(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
        parent_ = parentOf(source);
        linkText_ = QFile::encodeName(plan_.target);
        bool linkMade = false;
        error = ops_.makeLink(linkText_, newLink_);
        if (error == 0) {
            linkMade = true;
            error = ops_.rename(newLink_, source);
        }
        if (error == 0) {
            ops_.syncFolder(parent_);
            return {};
        }
        if (linkMade)
            ops_.removeTree(newLink_);
        // The copy goes only once the original is back; otherwise both stay and the error says where.
        if (ops_.rename(setAside_, source) != 0) {
            journal_->close();
            return std::unexpected(keptInTwoPlaces(error, plan_.target, setAside_));
        }
        ops_.syncFolder(parent_);
        return dropTarget(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
    }

    // The record and the end of the swap are one write: a link is never in place unrecorded for good. The
    // original goes only while the copy is still where the link points: same folder, volume mounted.
    std::expected<RelocationRecord, RelocationError> recordLink()
    {
        report(RelocationPhase::cleaningUp, 0.5);
        const VolumeInfo& destination = plan_.destination;
        const auto mountNow = VolumeInfo::mountURLForVolumeUUID(*destination.uuid, *environment_.mounts);
        const auto identityNow = RelocationEngine::folderIdentity(plan_.target);
        const bool inPlace = targetIdentity_ && identityNow && mountNow && *mountNow == destination.mountURL &&
                             sameFile(*targetIdentity_, *identityNow);
        if (!inPlace) {
            if (!putBack()) {
                journal_->close();
                return std::unexpected(keptInTwoPlaces(ENODEV, plan_.target, setAside_));
            }
            // The copy on the detached disk goes when the disk is back.
            leaveForNextLoad();
            return fileFailure(Kind::linkFailed, ENODEV);
        }

        const RelocationRecord record = entry().record();
        entry().outcome = RelocationJournalEntry::Outcome::linked;
        entry().step = RelocationJournalEntry::Step::swapped;
        if (auto written = journal_->write(RecordChange{record, std::nullopt}); !written) {
            if (!putBack()) {
                journal_->close();
                return std::unexpected(keptInTwoPlaces(EIO, plan_.target, setAside_));
            }
            return dropTarget(RelocationError::of(Kind::journalFailed, written.error()));
        }
        return record;
    }

    // The set-aside original goes in one removal; the journal is written once more, when it is gone. What
    // cannot be removed now stays journalled, and the next load removes it.
    void cleanUp()
    {
        if (ops_.removeTree(setAside_) == 0)
            journal_->close();
        report(RelocationPhase::cleaningUp, 1.0);
    }

    // An unplugged disk leaves its bare mount point behind: nothing is made there, and what the work left on
    // the disk stays journalled until the disk is back.
    bool diskStillHere() const
    {
        const auto now = fileIdentityOfPath(plan_.realDestination);
        return destinationIdentity_ && now && sameFile(*destinationIdentity_, *now);
    }

    // A copy that fails because its disk went says that, not what the writes that failed made of it.
    RelocationError copyError(RelocationError error) const
    {
        return diskStillHere() ? error : RelocationError::of(Kind::volumeDisconnected, plan_.destination.name);
    }

    bool dropStaging()
    {
        return ops_.removeTree(staging_) == 0 ||
               (RelocationEngine::pathKind(staging_) == ItemKind::missing && diskStillHere());
    }

    // The data stays at home; what is left on the disk goes with the next load that reaches it.
    void leaveForNextLoad()
    {
        entry().outcome = RelocationJournalEntry::Outcome::atHome;
        entry().step = RelocationJournalEntry::Step::cleaningUp;
        journal_->write();
    }

    std::unexpected<RelocationError> abandon(RelocationError error)
    {
        if (dropStaging())
            journal_->close();
        else
            leaveForNextLoad();
        return std::unexpected(std::move(error));
    }

    std::unexpected<RelocationError> dropTarget(RelocationError error)
    {
        if (ops_.removeTree(plan_.target) == 0)
            return abandon(std::move(error));
        // Left on the disk (it went, or a file would not go).
        dropStaging();
        leaveForNextLoad();
        return std::unexpected(std::move(error));
    }

    // Puts the original back in place of the link; false when something else took its place meanwhile.
    bool putBack()
    {
        const QString& source = plan_.source;
        if (RelocationEngine::pathKind(source) == ItemKind::symlink && readLink(source) == linkText_)
            ops_.removeTree(source);
        const bool back = ops_.rename(setAside_, source) == 0;
        ops_.syncFolder(parent_);
        return back;
    }

    const RelocationRule& rule_;
    const MigrationPlan plan_;
    QStringList* linkedOutside_;
    QString staging_, stagingCopy_, setAside_, newLink_;
    std::expected<FileIdentity, int> destinationIdentity_ = std::unexpected(ENOENT);
    std::optional<FileIdentity> targetIdentity_;
    QString parent_;
    QByteArray linkText_;
};

// What the checks before a rollback establish.
struct RollbackPlan {
    QString source;
    QString target;
    std::int64_t allocated = 0;
};

// The refusals of a rollback, before anything is made.
std::expected<RollbackPlan, RelocationError> checkRollback(const RelocationRecord& record, const QString& home,
                                                           const RelocationEnvironment& environment)
{
    if (RelocationEngine::isAppRunning(record.bundleIDs, *environment.runningApps))
        return failure(Kind::appRunning, appName(record.appID));
    const auto target = RelocationEngine::checkedTarget(record, *environment.mounts);
    if (!target || RelocationEngine::pathKind(*target) != ItemKind::directory)
        return failure(Kind::targetMissing);
    if (!RelocationEngine::isCatalogueSource(record.appID, record.sourcePath, home))
        return failure(Kind::sourceMissing);
    RollbackPlan plan{standardized(record.sourcePath), *target, 0};
    if (RelocationEngine::pathKind(plan.source) == ItemKind::directory)
        return failure(Kind::sourceIsRealDirectory);
    if (const auto user = folderUserName(*environment.folderUsers, plan.target))
        return failure(Kind::folderInUse, *user);
    if (const auto inner = RelocationEngine::mountInside(plan.target, *environment.mounts))
        return failure(Kind::sourceHoldsMount, *inner);
    if (const auto special = specialFilesText(plan.target))
        return failure(Kind::specialFiles, *special);

    plan.allocated = SizeAccountant::measure(plan.target).allocatedBytes;
    const std::int64_t needed = neededFor(plan.allocated);
    const auto here = VolumeInfo::info(parentOf(plan.source), *environment.mounts);
    const std::int64_t available = here ? here->availableBytes : 0;
    if (available < needed) {
        RelocationError e = RelocationError::of(Kind::homeInsufficientSpace);
        e.needed = needed;
        e.available = available;
        return std::unexpected(e);
    }
    return plan;
}

// One rollback once its checks have passed: the copy comes back beside the link, is proved, takes the link's
// place, and the external copy goes.
class Rollback : JournalledWork {
public:
    Rollback(const RelocationRecord& record, RollbackPlan plan, const CancellationFlag& cancellation,
             const RelocationProgress& progress, const RelocationEnvironment& environment)
        : JournalledWork(cancellation, progress, environment), record_(record), plan_(std::move(plan))
    {
    }

    std::expected<std::optional<RelocationLeftover>, RelocationError> run()
    {
        if (auto journalled = journalNames(); !journalled)
            return std::unexpected(journalled.error());
        if (auto copied = copyBackAndVerify(); !copied)
            return std::unexpected(copied.error());
        if (auto swapped = swapIn(); !swapped)
            return std::unexpected(swapped.error());
        return cleanUp();
    }

private:
    std::expected<void, RelocationError> journalNames()
    {
        const QString& source = plan_.source;
        restoreFolder_ = RelocationEngine::hiddenSibling(
            source, ".hollisk-restore-", freeSuffix([&](const QString& s) {
                return QStringList{RelocationEngine::hiddenSibling(source, ".hollisk-restore-", s)};
            }));
        RelocationJournalEntry intent =
            RelocationJournalEntry::begin(RelocationJournalEntry::Operation::restore, record_);
        intent.sourcePath = source;
        intent.restorePath = restoreFolder_;
        journal_.emplace(environment_.journal.get(), intent);
        if (auto written = journal_->write(); !written)
            return journalFailure(written.error());
        targetIdentity_ = RelocationEngine::folderIdentity(plan_.target);
        return {};
    }

    // Copied beside the link, durable, proved equal to the external copy; then nothing may use the external
    // copy any more.
    std::expected<void, RelocationError> copyBackAndVerify()
    {
        const std::int64_t total = std::max<std::int64_t>(plan_.allocated, 1);
        if (const int error = ops_.createFolders(restoreFolder_))
            return abandon(RelocationError::of(Kind::copyFailed, fileErrorDescription(error)));
        entry().copyIdentity = RelocationEngine::folderIdentity(restoreFolder_);
        entry().step = RelocationJournalEntry::Step::copying;
        if (auto written = journal_->write(); !written)
            return abandon(RelocationError::of(Kind::journalFailed, written.error()));
        const auto isCancelled = cancellationTest();
        if (auto copied = RelocationEngine::copyTree(plan_.target, restoreFolder_, total, isCancelled, progress_, ops_,
                                                     [](double f) { return 0.9 * f; });
            !copied)
            return abandon(copyError(copied.error()));
        // Durable before it is read back and before the external copy is removed.
        if (const int error = ops_.syncFileSystem(restoreFolder_))
            return abandon(copyError(RelocationError::of(Kind::copyFailed, fileErrorDescription(error))));
        const auto mismatch =
            DirectoryVerifier::verify(plan_.target, restoreFolder_, isCancelled, [&](std::int64_t, std::int64_t bytes) {
                report(RelocationPhase::verifying, 0.9 + 0.1 * std::min(double(bytes) / double(total), 1.0));
            });
        if (mismatch)
            return abandon(copyError(RelocationError::of(Kind::verificationFailed, *mismatch)));
        entry().step = RelocationJournalEntry::Step::verified;
        if (auto written = journal_->write(); !written)
            return abandon(RelocationError::of(Kind::journalFailed, written.error()));

        // Something may have begun to write into the external copy while it was read.
        if (RelocationEngine::isAppRunning(record_.bundleIDs, *environment_.runningApps))
            return abandon(RelocationError::of(Kind::appRunning, appName(record_.appID)));
        if (const auto user = folderUserName(*environment_.folderUsers, plan_.target))
            return abandon(RelocationError::of(Kind::folderInUse, *user));
        return {};
    }

    // The copy takes the link's place; the record goes in the same write that says the data is home again.
    std::expected<void, RelocationError> swapIn()
    {
        const QString& source = plan_.source;
        const QString parent = parentOf(source);
        const QByteArray linkText = QFile::encodeName(plan_.target);
        if (RelocationEngine::pathKind(source) == ItemKind::symlink)
            ops_.removeTree(source);
        if (const int error = ops_.rename(restoreFolder_, source)) {
            ops_.makeLink(linkText, source);
            ops_.syncFolder(parent);
            return abandon(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
        }
        ops_.syncFolder(parent);
        entry().outcome = RelocationJournalEntry::Outcome::atHome;
        entry().step = RelocationJournalEntry::Step::swapped;
        if (auto written = journal_->write(RecordChange{std::nullopt, source}); !written) {
            // Back as it was, so the recorded link stays true.
            if (ops_.rename(source, restoreFolder_) == 0 && ops_.makeLink(linkText, source) == 0) {
                ops_.syncFolder(parent);
                return abandon(RelocationError::of(Kind::journalFailed, written.error()));
            }
            // The data is home; the next load finishes the rollback from the journal.
            return failure(Kind::journalFailed, written.error());
        }
        return {};
    }

    // The external copy goes in one removal. One that could not be removed now (the disk turned read-only or
    // went) stays journalled for the next load, and the caller is told.
    std::optional<RelocationLeftover> cleanUp()
    {
        report(RelocationPhase::cleaningUp, 0.5);
        const int removeError = ops_.removeTree(plan_.target);
        const QString appFolder = parentOf(plan_.target);
        ops_.removeEmptyFolder(appFolder);
        ops_.removeEmptyFolder(parentOf(appFolder));
        report(RelocationPhase::cleaningUp, 1.0);
        if (removeError != 0)
            return RelocationLeftover{plan_.target, removeError};
        journal_->close();
        return std::nullopt;
    }

    // An unplugged disk leaves its bare mount point behind: the copy is no longer the folder found at the start.
    bool diskGone() const
    {
        const auto now = RelocationEngine::folderIdentity(plan_.target);
        return !targetIdentity_ || !now || !sameFile(*targetIdentity_, *now);
    }

    // A copy that fails because its disk went says that, not what the reads that failed made of it.
    RelocationError copyError(RelocationError error) const
    {
        if (!diskGone())
            return error;
        return RelocationError::of(Kind::volumeDisconnected,
                                   record_.volumeName.value_or(record_.volumeUUID.value_or(plan_.target)));
    }

    std::unexpected<RelocationError> abandon(RelocationError error)
    {
        if (ops_.removeTree(restoreFolder_) == 0 || RelocationEngine::pathKind(restoreFolder_) == ItemKind::missing) {
            journal_->close();
        } else {
            // The relocation stays as recorded; what is left of the copy goes with the next load.
            entry().outcome = RelocationJournalEntry::Outcome::linked;
            entry().step = RelocationJournalEntry::Step::cleaningUp;
            journal_->write();
        }
        return std::unexpected(std::move(error));
    }

    const RelocationRecord& record_;
    const RollbackPlan plan_;
    QString restoreFolder_;
    std::optional<FileIdentity> targetIdentity_;
};

}  // namespace

namespace RelocationEngine {

std::expected<RelocationRecord, RelocationError>
migrate(const RelocationRule& rule, const QString& dataURL, const QString& destinationRoot, const QString& home,
        const CancellationFlag& cancellation, const RelocationProgress& progress,
        const RelocationEnvironment& environment, QStringList* linkedOutside)
{
    auto plan = checkMigration(rule, dataURL, destinationRoot, home, environment);
    if (!plan)
        return std::unexpected(plan.error());
    return Migration(rule, std::move(*plan), cancellation, progress, environment, linkedOutside).run();
}

std::expected<std::optional<RelocationLeftover>, RelocationError>
restore(const RelocationRecord& record, const QString& home, const CancellationFlag& cancellation,
        const RelocationProgress& progress, const RelocationEnvironment& environment)
{
    auto plan = checkRollback(record, home, environment);
    if (!plan)
        return std::unexpected(plan.error());
    return Rollback(record, std::move(*plan), cancellation, progress, environment).run();
}

std::expected<RelocationRecord, RelocationError> repair(const RelocationRecord& record, const QString& home,
                                                        const RelocationEnvironment& environment)
{
    RelocationFileOps& ops = *environment.fileOps;
    const auto target = checkedTarget(record, *environment.mounts);
    if (!target || pathKind(*target) != ItemKind::directory)
        return failure(Kind::targetMissing);
    if (!isCatalogueSource(record.appID, record.sourcePath, home))
        return failure(Kind::sourceMissing);
    const QString source = standardized(record.sourcePath);
    switch (pathKind(source)) {
    case ItemKind::symlink: ops.removeTree(source); break;
    case ItemKind::directory: return failure(Kind::sourceIsRealDirectory);
    default: break;
    }
    if (const int error = ops.makeLink(QFile::encodeName(*target), source))
        return fileFailure(Kind::linkFailed, error);
    RelocationRecord repaired = record;
    repaired.state = RelocationRecord::State::pendingVerification;
    return repaired;
}

RelocationHealth health(const RelocationRecord& record, const RelocationEnvironment& environment)
{
    using H = RelocationHealth::Kind;
    const auto target = targetURL(record, *environment.mounts);
    if (!target)
        return RelocationHealth::of(H::volumeMissing,
                                    record.volumeName.value_or(record.volumeUUID.value_or(QString())));
    if (pathKind(*target) != ItemKind::directory)
        return RelocationHealth::of(H::targetMissing);
    switch (pathKind(record.sourcePath)) {
    case ItemKind::directory: return RelocationHealth::of(H::linkMissing);
    case ItemKind::missing: return RelocationHealth::of(H::sourceMissing);
    case ItemKind::file:
    case ItemKind::other: return RelocationHealth::of(H::linkBroken);
    case ItemKind::symlink: break;
    }
    const auto text = readLink(record.sourcePath);
    if (!text)
        return RelocationHealth::of(H::linkBroken);
    return RelocationHealth::of(standardized(QFile::decodeName(*text)) == standardized(*target) ? H::ok
                                                                                                : H::linkBroken);
}

}  // namespace RelocationEngine
}  // namespace tarnwick
