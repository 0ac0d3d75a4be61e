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
        if (std::all_of(names.begin(), names.end(), [](const QString& p) {
                return RelocationEngine::pathKind(p) == RelocationEngine::ItemKind::missing;
            }))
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

}  // namespace

namespace RelocationEngine {

std::expected<RelocationRecord, RelocationError>
migrate(const RelocationRule& rule, const QString& dataURL, const QString& destinationRoot, const QString& home,
        const CancellationFlag& cancellation, const RelocationProgress& progress,
        const RelocationEnvironment& environment, QStringList* linkedOutside)
{
    RelocationFileOps& ops = *environment.fileOps;
    const MountInfo& mounts = *environment.mounts;
    const auto report = [&](RelocationPhase phase, double fraction) {
        if (progress)
            progress(phase, fraction);
    };
    const auto isCancelled = [&cancellation] { return cancellation.isCancelled(); };

    const QString source = standardized(dataURL);
    if (!source.startsWith(u'/') || !isCandidate(rule, source, home))
        return failure(Kind::sourceMissing);
    switch (pathKind(source)) {
    case ItemKind::directory: break;
    case ItemKind::symlink: return failure(Kind::alreadyMigrated);
    default: return failure(Kind::sourceMissing);
    }
    if (isAppRunning(rule.appIdentifiers(), *environment.runningApps))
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

    const auto realSource = resolved(source), realDestination = resolved(destinationRoot);
    if (!realSource || !realDestination)
        return failure(Kind::sourceMissing);
    if (*realSource == *realDestination || realDestination->startsWith(withSlash(*realSource)) ||
        realSource->startsWith(withSlash(*realDestination)))
        return failure(Kind::pathOverlap);
    // What is mounted inside is another folder's data: copying it would hand it over, removing the
    // original would delete it.
    if (const auto inner = mountInside(source, mounts))
        return failure(Kind::sourceHoldsMount, *inner);
    if (const auto special = specialFilesText(source))
        return failure(Kind::specialFiles, *special);

    const std::int64_t allocated = SizeAccountant::measure(source).allocatedBytes;
    if (const std::int64_t needed = neededFor(allocated); destination->availableBytes < needed) {
        RelocationError e = RelocationError::of(Kind::insufficientSpace);
        e.needed = needed;
        e.available = destination->availableBytes;
        return std::unexpected(e);
    }

    const QString name = lastComponent(source);
    // Built on the resolved destination, so a folder chosen through a link still records its place on the volume.
    const QString migrationFolder = standardized(*realDestination + u'/' + migrationFolderName);
    const QString appFolder = migrationFolder + u'/' + rule.id;
    const QString target = appFolder + u'/' + name;
    if (pathKind(target) != ItemKind::missing)
        return failure(Kind::targetExists);
    const auto sourceIdentity = folderIdentity(source);
    if (!sourceIdentity)
        return failure(Kind::sourceMissing);

    // Every name the work may leave behind is drawn now and journalled before anything is made.
    const QString staging =
        migrationFolder + QStringLiteral("/.staging-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QString stagingCopy = staging + u'/' + name;
    const QString suffix = freeSuffix([&](const QString& s) {
        return QStringList{hiddenSibling(source, ".hollisk-old-", s), hiddenSibling(source, ".hollisk-link-", s)};
    });
    const QString setAside = hiddenSibling(source, ".hollisk-old-", suffix);
    const QString newLink = hiddenSibling(source, ".hollisk-link-", suffix);

    RelocationRecord made;
    made.appID = rule.id;
    made.bundleIDs = rule.bundleIDs;
    made.sourcePath = source;
    made.targetPath = target;
    made.targetRelativePath = relativePath(target, destination->mountURL);
    made.volumeUUID = destination->uuid;
    made.volumeName = destination->name;
    RelocationJournalEntry intent = RelocationJournalEntry::begin(RelocationJournalEntry::Operation::migrate, made);
    intent.stagingPath = staging;
    intent.stagingRelativePath = relativePath(staging, destination->mountURL);
    intent.setAsidePath = setAside;
    intent.linkPath = newLink;
    intent.sourceIdentity = sourceIdentity;
    Journal journal(environment.journal.get(), intent);
    if (auto written = journal.write(); !written)
        return journalFailure(written.error());
    RelocationJournalEntry& entry = journal.entry();

    // An unplugged disk leaves its bare mount point behind: nothing is made there, and what the work left on
    // the disk stays journalled until the disk is back.
    const auto destinationIdentity = fileIdentityOfPath(*realDestination);
    const auto diskStillHere = [&] {
        const auto now = fileIdentityOfPath(*realDestination);
        return destinationIdentity && now && sameFile(*destinationIdentity, *now);
    };
    // Copy into a staging folder, make it durable, and prove it equal to the source.
    const auto dropStaging = [&] {
        return ops.removeTree(staging) == 0 || (pathKind(staging) == ItemKind::missing && diskStillHere());
    };
    const auto abandon = [&](RelocationError error) {
        if (dropStaging()) {
            journal.close();
        } else {
            entry.outcome = RelocationJournalEntry::Outcome::atHome;
            entry.step = RelocationJournalEntry::Step::cleaningUp;
            journal.write();
        }
        return std::unexpected(std::move(error));
    };
    if (const int error = ops.createFolders(stagingCopy))
        return abandon(RelocationError::of(Kind::copyFailed, fileErrorDescription(error)));
    entry.copyIdentity = folderIdentity(stagingCopy);
    entry.step = RelocationJournalEntry::Step::copying;
    if (auto written = journal.write(); !written)
        return abandon(RelocationError::of(Kind::journalFailed, written.error()));
    const std::int64_t total = std::max<std::int64_t>(allocated, 1);
    // A copy that fails because its disk went says that, not what the writes that failed made of it.
    const auto copyError = [&](RelocationError error) {
        return diskStillHere() ? error : RelocationError::of(Kind::volumeDisconnected, destination->name);
    };
    if (auto copied = copyTree(source, stagingCopy, total, isCancelled, progress, ops, {}, linkedOutside); !copied)
        return abandon(copyError(copied.error()));
    if (cancellation.isCancelled())
        return abandon(RelocationError::of(Kind::cancelled));
    // Written to the disk before it is read back, so the verification reads the disk and not the cache.
    if (const int error = ops.syncFileSystem(stagingCopy))
        return abandon(copyError(RelocationError::of(Kind::copyFailed, fileErrorDescription(error))));
    const auto mismatch =
        DirectoryVerifier::verify(source, stagingCopy, isCancelled, [&](std::int64_t, std::int64_t bytes) {
            report(RelocationPhase::verifying, std::min(double(bytes) / double(total), 1.0));
        });
    if (mismatch)
        return abandon(copyError(RelocationError::of(Kind::verificationFailed, *mismatch)));
    // No step is journalled for the verification: until the link stands, a recovery puts everything back
    // whatever the copy's state, and the link is put in place only after this point.

    // From here on nothing is interrupted: the swap runs to its end or is undone.
    report(RelocationPhase::linking, 0.0);
    if (!diskStillHere())
        return abandon(RelocationError::of(Kind::linkFailed, fileErrorDescription(ENODEV)));
    int error = ops.createFolders(appFolder);
    if (error == 0)
        error = ops.rename(stagingCopy, target);
    // What stands at the target is not ours unless the move put it there.
    if (error != 0)
        return abandon(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
    error = ops.syncFolder(appFolder);
    const auto targetIdentity = folderIdentity(target);
    dropStaging();
    const auto dropTarget = [&](RelocationError e) {
        if (ops.removeTree(target) == 0)
            return abandon(std::move(e));
        // Left on the disk (it went, or a file would not go): removed by the next load that reaches it.
        dropStaging();
        entry.outcome = RelocationJournalEntry::Outcome::atHome;
        entry.step = RelocationJournalEntry::Step::cleaningUp;
        journal.write();
        return std::unexpected(std::move(e));
    };
    if (error != 0)
        return dropTarget(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));

    // The app, or anything else, may have begun to use the folder while the copy ran.
    if (isAppRunning(rule.appIdentifiers(), *environment.runningApps))
        return dropTarget(RelocationError::of(Kind::appRunning, directText(rule.nameKey)));
    if (const auto user = folderUserName(*environment.folderUsers, source))
        return dropTarget(RelocationError::of(Kind::folderInUse, *user));
    if ((error = ops.rename(source, setAside)) != 0)
        return dropTarget(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
    const QString parent = parentOf(source);
    const QByteArray linkText = QFile::encodeName(target);
    const auto linkIsOurs = [&] { return pathKind(source) == ItemKind::symlink && readLink(source) == linkText; };
    // Puts the original back in place of the link; false when something else took its place meanwhile.
    const auto putBack = [&] {
        if (linkIsOurs())
            ops.removeTree(source);
        const bool back = ops.rename(setAside, source) == 0;
        ops.syncFolder(parent);
        return back;
    };
    bool linkMade = false;
    error = ops.makeLink(linkText, newLink);
    if (error == 0) {
        linkMade = true;
        error = ops.rename(newLink, source);
    }
    if (error == 0)
        ops.syncFolder(parent);
    if (error != 0) {
        if (linkMade)
            ops.removeTree(newLink);
        // The copy goes only once the original is back; otherwise both stay and the error says where.
        if (ops.rename(setAside, source) != 0) {
            journal.close();
            return std::unexpected(keptInTwoPlaces(error, target, setAside));
        }
        ops.syncFolder(parent);
        return dropTarget(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
    }

    report(RelocationPhase::cleaningUp, 0.5);
    // The original goes only while the copy is still where the link points: same folder, volume mounted.
    const auto mountNow = VolumeInfo::mountURLForVolumeUUID(*destination->uuid, mounts);
    const auto identityNow = folderIdentity(target);
    const bool inPlace = targetIdentity && identityNow && mountNow && *mountNow == destination->mountURL &&
                         sameFile(*targetIdentity, *identityNow);
    if (!inPlace) {
        if (!putBack()) {
            journal.close();
            return std::unexpected(keptInTwoPlaces(ENODEV, target, setAside));
        }
        // The copy on the detached disk goes when the disk is back.
        entry.outcome = RelocationJournalEntry::Outcome::atHome;
        entry.step = RelocationJournalEntry::Step::cleaningUp;
        journal.write();
        return fileFailure(Kind::linkFailed, ENODEV);
    }

    const RelocationRecord record = entry.record();
    // The record and the end of the swap are one write: a link is never in place unrecorded for good.
    entry.outcome = RelocationJournalEntry::Outcome::linked;
    entry.step = RelocationJournalEntry::Step::swapped;
    if (auto written = journal.write(RecordChange{record, std::nullopt}); !written) {
        if (!putBack()) {
            journal.close();
            return std::unexpected(keptInTwoPlaces(EIO, target, setAside));
        }
        return dropTarget(RelocationError::of(Kind::journalFailed, written.error()));
    }

    // What cannot be removed now stays journalled, and the next load removes it.
    if (ops.removeTree(setAside) == 0)
        journal.close();
    report(RelocationPhase::cleaningUp, 1.0);
    return record;
}

std::expected<std::optional<RelocationLeftover>, RelocationError>
restore(const RelocationRecord& record, const QString& home, const CancellationFlag& cancellation,
        const RelocationProgress& progress, const RelocationEnvironment& environment)
{
    RelocationFileOps& ops = *environment.fileOps;
    const auto report = [&](RelocationPhase phase, double fraction) {
        if (progress)
            progress(phase, fraction);
    };
    const auto isCancelled = [&cancellation] { return cancellation.isCancelled(); };

    if (isAppRunning(record.bundleIDs, *environment.runningApps))
        return failure(Kind::appRunning, appName(record.appID));
    const auto target = checkedTarget(record, *environment.mounts);
    if (!target || pathKind(*target) != ItemKind::directory)
        return failure(Kind::targetMissing);
    if (!isCatalogueSource(record.appID, record.sourcePath, home))
        return failure(Kind::sourceMissing);
    const QString source = standardized(record.sourcePath);
    if (pathKind(source) == ItemKind::directory)
        return failure(Kind::sourceIsRealDirectory);
    if (const auto user = folderUserName(*environment.folderUsers, *target))
        return failure(Kind::folderInUse, *user);
    if (const auto inner = mountInside(*target, *environment.mounts))
        return failure(Kind::sourceHoldsMount, *inner);
    if (const auto special = specialFilesText(*target))
        return failure(Kind::specialFiles, *special);

    const std::int64_t allocated = SizeAccountant::measure(*target).allocatedBytes;
    const std::int64_t needed = neededFor(allocated);
    const auto here = VolumeInfo::info(parentOf(source), *environment.mounts);
    const std::int64_t available = here ? here->availableBytes : 0;
    if (available < needed) {
        RelocationError e = RelocationError::of(Kind::homeInsufficientSpace);
        e.needed = needed;
        e.available = available;
        return std::unexpected(e);
    }

    const QString restoreFolder = hiddenSibling(source, ".hollisk-restore-", freeSuffix([&](const QString& s) {
                                                    return QStringList{hiddenSibling(source, ".hollisk-restore-", s)};
                                                }));
    RelocationJournalEntry intent = RelocationJournalEntry::begin(RelocationJournalEntry::Operation::restore, record);
    intent.sourcePath = source;
    intent.restorePath = restoreFolder;
    Journal journal(environment.journal.get(), intent);
    if (auto written = journal.write(); !written)
        return journalFailure(written.error());
    RelocationJournalEntry& entry = journal.entry();

    // An unplugged disk leaves its bare mount point behind: the copy is no longer the folder found at the start.
    const auto targetIdentity = folderIdentity(*target);
    const auto diskGone = [&] {
        const auto now = folderIdentity(*target);
        return !targetIdentity || !now || !sameFile(*targetIdentity, *now);
    };
    // A copy that fails because its disk went says that, not what the reads that failed made of it.
    const auto copyError = [&](RelocationError error) {
        if (!diskGone())
            return error;
        return RelocationError::of(Kind::volumeDisconnected,
                                   record.volumeName.value_or(record.volumeUUID.value_or(*target)));
    };
    const auto abandon = [&](RelocationError error) {
        if (ops.removeTree(restoreFolder) == 0 || pathKind(restoreFolder) == ItemKind::missing) {
            journal.close();
        } else {
            // The relocation stays as recorded; what is left of the copy goes with the next load.
            entry.outcome = RelocationJournalEntry::Outcome::linked;
            entry.step = RelocationJournalEntry::Step::cleaningUp;
            journal.write();
        }
        return std::unexpected(std::move(error));
    };
    const std::int64_t total = std::max<std::int64_t>(allocated, 1);
    if (const int error = ops.createFolders(restoreFolder))
        return abandon(RelocationError::of(Kind::copyFailed, fileErrorDescription(error)));
    entry.copyIdentity = folderIdentity(restoreFolder);
    entry.step = RelocationJournalEntry::Step::copying;
    if (auto written = journal.write(); !written)
        return abandon(RelocationError::of(Kind::journalFailed, written.error()));
    if (auto copied =
            copyTree(*target, restoreFolder, total, isCancelled, progress, ops, [](double f) { return 0.9 * f; });
        !copied)
        return abandon(copyError(copied.error()));
    // Durable before it is read back and before the external copy is removed.
    if (const int error = ops.syncFileSystem(restoreFolder))
        return abandon(copyError(RelocationError::of(Kind::copyFailed, fileErrorDescription(error))));
    const auto mismatch =
        DirectoryVerifier::verify(*target, restoreFolder, isCancelled, [&](std::int64_t, std::int64_t bytes) {
            report(RelocationPhase::verifying, 0.9 + 0.1 * std::min(double(bytes) / double(total), 1.0));
        });
    if (mismatch)
        return abandon(copyError(RelocationError::of(Kind::verificationFailed, *mismatch)));
    entry.step = RelocationJournalEntry::Step::verified;
    if (auto written = journal.write(); !written)
        return abandon(RelocationError::of(Kind::journalFailed, written.error()));

    // Something may have begun to write into the external copy while it was read.
    if (isAppRunning(record.bundleIDs, *environment.runningApps))
        return abandon(RelocationError::of(Kind::appRunning, appName(record.appID)));
    if (const auto user = folderUserName(*environment.folderUsers, *target))
        return abandon(RelocationError::of(Kind::folderInUse, *user));

    const QString parent = parentOf(source);
    const QByteArray linkText = QFile::encodeName(*target);
    if (pathKind(source) == ItemKind::symlink)
        ops.removeTree(source);
    if (const int error = ops.rename(restoreFolder, source)) {
        ops.makeLink(linkText, source);
        ops.syncFolder(parent);
        return abandon(RelocationError::of(Kind::linkFailed, fileErrorDescription(error)));
    }
    ops.syncFolder(parent);
    // The record goes in the same write that says the data is home again.
    entry.outcome = RelocationJournalEntry::Outcome::atHome;
    entry.step = RelocationJournalEntry::Step::swapped;
    if (auto written = journal.write(RecordChange{std::nullopt, source}); !written) {
        // Back as it was, so the recorded link stays true.
        if (ops.rename(source, restoreFolder) == 0 && ops.makeLink(linkText, source) == 0) {
            ops.syncFolder(parent);
            return abandon(RelocationError::of(Kind::journalFailed, written.error()));
        }
        // The data is home; the next load finishes the rollback from the journal.
        return failure(Kind::journalFailed, written.error());
    }

    report(RelocationPhase::cleaningUp, 0.5);
    const int removeError = ops.removeTree(*target);
    const QString appFolder = parentOf(*target);
    ops.removeEmptyFolder(appFolder);
    ops.removeEmptyFolder(parentOf(appFolder));
    report(RelocationPhase::cleaningUp, 1.0);
    // A copy that could not be removed now (the disk turned read-only or went) stays journalled for the next
    // load, and the caller is told.
    if (removeError != 0)
        return RelocationLeftover{*target, removeError};
    journal.close();
    return std::nullopt;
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
