#include "relocation/RelocationStore.h"

#include <algorithm>
#include <cerrno>

#include <QCoreApplication>
#include <QDir>
#include <QPointer>

#include "core/LanguageStore.h"
#include "platform/home/AppPaths.h"
#include "platform/fs/Bookmark.h"
#include "platform/fs/VolumeFormat.h"
#include "platform/home/Defaults.h"
#include "platform/data/Format.h"
#include "apps/InstalledAppsSnapshot.h"
#include "platform/gui/Launcher.h"
#include "platform/system/Workers.h"
#include "relocation/RelocationRecovery.h"
#include "scan/SizeAccountant.h"

namespace tarnwick {

namespace {

constexpr qint64 settleSeconds = 604800;
// Changes made on the GUI thread wait this long at most for another process that holds the ledger.
constexpr std::chrono::milliseconds guiWait{100};

bool isFolder(const QString& path)
{
    return RelocationEngine::pathKind(path) == RelocationEngine::ItemKind::directory;
}

}  // namespace

RelocationStore::RelocationStore(Context context, QObject* parent)
    : QObject(parent), context_(std::move(context)), home_(context_.home.value_or(AppPaths::homeFolder())),
      defaults_(context_.defaults ? *context_.defaults : Defaults::standard()),
      book_(RelocationRecordBook::shared(RelocationLedger(context_.ledgerPath))),
      knownApps_(std::make_shared<InstalledAppsSnapshot>())
{
    restoreDestination();
}

RelocationStore::RelocationStore(QObject* parent) : RelocationStore(Context{}, parent) {}

RelocationStore::~RelocationStore() = default;

QString RelocationStore::text(const QString& key)
{
    return LanguageStore::shared().bundle().text(key);
}

QString RelocationStore::appName(const QString& appID) const
{
    for (const RelocationRule& rule : context_.apps)
        if (rule.id == appID)
            return text(rule.nameKey);
    return appID;
}

void RelocationStore::setMessage(std::optional<QString> value)
{
    state_.message = std::move(value);
    messageAppID_.reset();
    publish();
}

void RelocationStore::setErrorMessage(std::optional<QString> value)
{
    state_.errorMessage = std::move(value);
    publish();
}

void RelocationStore::restoreDestination()
{
    const MountInfo& mounts = *context_.environment.mounts;
    if (const auto data = defaults_.data(bookmarkKey)) {
        // A stale bookmark is used as it resolves; it is not made again.
        if (const auto resolved = Bookmark::resolve(*data, mounts)) {
            state_.destinationRoot = resolved->path;
            state_.destinationVolume = VolumeInfo::info(resolved->path, mounts);
            return;
        }
    }
    if (const auto path = defaults_.string(pathKey)) {
        state_.destinationRoot = *path;
        state_.destinationVolume = VolumeInfo::info(*path, mounts);
    }
}

void RelocationStore::showSaveError()
{
    const auto error = book_->saveError();
    if (!error)
        return;
    const QString shown = formatLocalized(text(QStringLiteral("relocation.error.ledgerSave")),
                                          {book_->filePath(), saveFailureText(*error)});
    if (state_.wizardRule)
        state_.wizardError = shown;
    else
        state_.errorMessage = shown;
    publish();
}

QString RelocationStore::saveFailureText(const RelocationLedger::WriteFailure& failure)
{
    return RelocationLedger::failureText(failure);
}

void RelocationStore::promoteSettledRecords()
{
    const QDateTime now = context_.now();
    // Not now when another process owns the ledger: the next load promotes them.
    book_->update(
        [&](std::vector<RelocationRecord>& records) {
            bool changed = false;
            for (RelocationRecord& record : records) {
                if (record.state == RelocationRecord::State::pendingVerification &&
                    record.createdAt.secsTo(now) > settleSeconds) {
                    record.state = RelocationRecord::State::stable;
                    changed = true;
                }
            }
            return changed;
        },
        guiWait);
}

void RelocationStore::load(bool measureSizes)
{
    if (state_.isLoading)
        return;
    state_.isLoading = true;
    state_.errorMessage.reset();
    publish();
    book_->reload();
    promoteSettledRecords();
    showSaveError();

    QPointer<RelocationStore> self(this);
    Workers::run([self, book = book_, apps = context_.apps, browsers = context_.browsers, measureSizes, home = home_,
                  environment = context_.environment, installed = context_.installedApps, wait = context_.ledgerWait] {
        // Work a kill or an unplugged disk left half done is settled before anything is shown, by the ledger's
        // owner only: what another process is doing is journalled as well and is left alone.
        RelocationRecovery::Report recovered;
        std::optional<QString> refused;
        if (!book->journal().empty()) {
            if (const auto owner = book->own(wait))
                recovered = RelocationRecovery::recover(*book, environment, home);
            else
                refused = owner.error().busy ? text(QStringLiteral("relocation.busyElsewhere")) : owner.error().text;
        } else if (book->heldElsewhere()) {
            refused = text(QStringLiteral("relocation.busyElsewhere"));
        }
        const auto records = book->records();
        // Read once for the pass; the rows and the panel ask this.
        const std::shared_ptr<const InstalledApps> known =
            InstalledAppsSnapshot::take(installed ? *installed : InstalledApps::system());
        const InstalledApps& installedApps = *known;
        std::vector<AppRow> appRows;
        std::map<QString, RelocationHealth> healthBySource;
        for (const RelocationRule& rule : apps) {
            std::optional<RelocationRecord> record;
            for (const RelocationRecord& r : records)
                if (r.appID == rule.id) {
                    record = r;
                    break;
                }
            const bool isInstalled = rule.isInstalled(installedApps);
            if (!isInstalled && !record)
                continue;
            AppRow row{rule, rule.existingDataURL(home), isInstalled, 0, record, std::nullopt};
            if (record) {
                row.health = RelocationEngine::health(*record, environment);
                healthBySource[record->sourcePath] = *row.health;
                // A moved folder is shown where its data is now, as right after the move.
                if (!row.dataURL) {
                    const auto target = RelocationEngine::targetURL(*record, *environment.mounts);
                    row.dataURL = target && isFolder(*target) ? *target : record->targetPath;
                }
            }
            if (measureSizes && row.dataURL && isFolder(*row.dataURL))
                row.sizeBytes = SizeAccountant::measure(*row.dataURL).allocatedBytes;
            appRows.push_back(std::move(row));
        }
        std::vector<BrowserRow> browserRows;
        for (const BrowserRule& rule : browsers)
            if (rule.isInstalled(installedApps))
                browserRows.push_back({rule, rule.downloadStatus(home, *environment.mounts)});
        postToGui(self, [appRows = std::move(appRows), browserRows = std::move(browserRows), known,
                         kept = recovered.kept, refused,
                         healthBySource = std::move(healthBySource)](RelocationStore& s) mutable {
            s.knownApps_ = known;
            // The data of a moved app on a disk that is not connected cannot be measured now: it keeps the size
            // last measured.
            for (AppRow& row : appRows) {
                if (row.sizeBytes > 0 || !row.record)
                    continue;
                for (const AppRow& old : s.state_.appRows)
                    if (old.rule.id == row.rule.id && old.record && old.record->sourcePath == row.record->sourcePath)
                        row.sizeBytes = old.sizeBytes;
            }
            s.presentRows(std::move(appRows), browserRows);
            // The load's check is a check like any other: the ledger records what it found.
            s.recordHealth(healthBySource);
            s.showKept(kept, refused);
        });
    });
}

void RelocationStore::showKept(const std::vector<RelocationRecovery::Report::Kept>& kept,
                               const std::optional<QString>& refused)
{
    QStringList lines;
    for (const auto& k : kept)
        lines << formatLocalized(text(QStringLiteral("relocation.recovery.kept")),
                                 {appName(k.appID), k.paths.join(QStringLiteral(", "))});
    if (refused)
        lines << *refused;
    if (lines.isEmpty())
        return;
    state_.errorMessage = lines.join(u'\n');
    publish();
}

void RelocationStore::presentRows(std::vector<AppRow> apps, std::vector<BrowserRow> browsers)
{
    state_.appRows = std::move(apps);
    state_.browserRows = std::move(browsers);
    state_.isLoading = false;
    state_.hasLoaded = true;
    dropStaleMessage();
    publish();
}

void RelocationStore::recordHealth(const std::map<QString, RelocationHealth>& healthBySource)
{
    if (healthBySource.empty())
        return;
    book_->update(
        [&](std::vector<RelocationRecord>& records) {
            bool changed = false;
            for (RelocationRecord& record : records) {
                const auto found = healthBySource.find(record.sourcePath);
                if (found == healthBySource.end())
                    continue;
                const bool ok = found->second.kind == RelocationHealth::Kind::ok;
                if (!ok && record.state != RelocationRecord::State::broken) {
                    record.state = RelocationRecord::State::broken;
                    changed = true;
                } else if (ok && record.state == RelocationRecord::State::broken) {
                    record.state = RelocationRecord::State::pendingVerification;
                    changed = true;
                }
            }
            return changed;
        },
        guiWait);
    showSaveError();
    const auto records = book_->records();
    for (AppRow& row : state_.appRows) {
        if (!row.record)
            continue;
        for (const RelocationRecord& r : records)
            if (r.sourcePath == row.record->sourcePath)
                row.record = r;
    }
    publish();
}

void RelocationStore::dropStaleMessage()
{
    if (!state_.message || !messageAppID_)
        return;
    for (const AppRow& row : state_.appRows)
        if (row.rule.id == *messageAppID_ && row.health && row.health->kind != RelocationHealth::Kind::ok) {
            state_.message.reset();
            messageAppID_.reset();
            return;
        }
}

void RelocationStore::refreshHealth()
{
    const auto records = book_->records();
    if (records.empty())
        return;
    // The states wait for the next check when another process owns the ledger; the rows show the health anyway.
    std::map<QString, RelocationHealth> healthBySource;
    for (const RelocationRecord& record : records)
        healthBySource[record.sourcePath] = RelocationEngine::health(record, context_.environment);
    recordHealth(healthBySource);
    applyRecordsToRows();
}

void RelocationStore::applyRecordsToRows()
{
    const auto records = book_->records();
    for (AppRow& row : state_.appRows) {
        row.record.reset();
        row.health.reset();
        for (const RelocationRecord& r : records)
            if (r.appID == row.rule.id) {
                row.record = r;
                row.health = RelocationEngine::health(r, context_.environment);
                break;
            }
    }
    dropStaleMessage();
    publish();
}

void RelocationStore::updateRow(const RelocationRecord& record)
{
    for (AppRow& row : state_.appRows) {
        if (row.rule.id != record.appID)
            continue;
        row.dataURL = record.targetPath;
        row.record = record;
        row.health = RelocationEngine::health(record, context_.environment);
    }
    publish();
}

void RelocationStore::openWizard(const AppRow& row)
{
    if (!row.dataURL)
        return;
    state_.wizardError.reset();
    state_.wizardRecord.reset();
    state_.wizardRule = row.rule;
    state_.message.reset();
    messageAppID_.reset();
    state_.errorMessage.reset();
    state_.pendingDataURL = row.dataURL;
    publish();
}

void RelocationStore::closeWizard()
{
    state_.wizardRule.reset();
    state_.wizardRecord.reset();
    state_.wizardError.reset();
    state_.pendingDataURL.reset();
    publish();
}

QString RelocationStore::destinationStartFolder() const
{
    return state_.destinationRoot.value_or(home_);
}

void RelocationStore::useChosenDestination(const QString& chosen)
{
    const MountInfo& mounts = *context_.environment.mounts;
    if (const auto bookmark = Bookmark::create(chosen, mounts)) {
        defaults_.set(bookmarkKey, *bookmark);
        defaults_.remove(pathKey);
    } else {
        defaults_.set(pathKey, chosen);
    }
    state_.destinationRoot = chosen;
    state_.destinationVolume = VolumeInfo::info(chosen, mounts);
    // What was said about the destination before no longer holds.
    if (state_.wizardError && (*state_.wizardError == text(QStringLiteral("transfer.noDestination")) ||
                               state_.wizardError->startsWith(text(QStringLiteral("error.relocation.badDestination")))))
        state_.wizardError.reset();
    publish();
}

RelocationStore::DestinationProblem RelocationStore::destinationProblem() const
{
    using P = DestinationProblem;
    if (!state_.destinationRoot)
        return P::notChosen;
    // The facts are those read when it was chosen; only whether its disk is still there is looked at again.
    if (!state_.destinationVolume)
        return P::notConnected;
    const VolumeInfo& volume = *state_.destinationVolume;
    if (volume.uuid && VolumeInfo::mountURLForVolumeUUID(*volume.uuid, *context_.environment.mounts) != volume.mountURL)
        return P::notConnected;
    if (!volume.isExternal)
        return P::internalDisk;
    if (!volume.uuid || volume.uuid->isEmpty())
        return P::noVolumeUUID;
    if (!isRelocatableFileSystem(volume.fileSystem))
        return P::fileSystem;
    return P::none;
}

QString RelocationStore::destinationProblemText() const
{
    using P = DestinationProblem;
    const QString disk =
        state_.destinationVolume ? state_.destinationVolume->name : state_.destinationRoot.value_or(QString());
    switch (destinationProblem()) {
    case P::none:
    case P::notChosen: return {};
    case P::notConnected: return formatLocalized(text(QStringLiteral("relocation.destination.notConnected")), {disk});
    case P::internalDisk: return formatLocalized(text(QStringLiteral("relocation.destination.internal")), {disk});
    case P::noVolumeUUID: return formatLocalized(text(QStringLiteral("relocation.destination.noUUID")), {disk});
    case P::fileSystem:
        return formatLocalized(text(QStringLiteral("relocation.destination.fileSystem")),
                               {disk, formatDisplayName(state_.destinationVolume->fileSystem.toLower())});
    }
    return {};
}

std::shared_ptr<CancellationFlag> RelocationStore::beginWork()
{
    auto flag = std::make_shared<CancellationFlag>();
    workCancellation_ = flag;
    state_.isWorking = true;
    state_.phase = RelocationPhase::copying;
    state_.progress = 0;
    publish();
    return flag;
}

RelocationProgress RelocationStore::progressReporter(std::shared_ptr<CancellationFlag> flag)
{
    QPointer<RelocationStore> self(this);
    return [self, flag](RelocationPhase phase, double fraction) {
        postToGui(self, [flag, phase, fraction](RelocationStore& s) {
            if (flag->isCancelled())
                return;
            s.state_.phase = phase;
            s.state_.progress = fraction;
            s.publish();
        });
    };
}

void RelocationStore::startMigration()
{
    if (!state_.wizardRule || !state_.pendingDataURL)
        return;
    if (!state_.destinationRoot) {
        state_.wizardError = text(QStringLiteral("transfer.noDestination"));
        publish();
        return;
    }
    if (!destinationSupported()) {
        state_.wizardError = text(QStringLiteral("error.relocation.badDestination")) + u'\n' + destinationProblemText();
        publish();
        return;
    }
    if (state_.isWorking)
        return;
    state_.wizardError.reset();
    auto flag = beginWork();

    const QString destination = *state_.destinationRoot;
    const bool accessing = Bookmark::startAccessing(destination);
    QPointer<RelocationStore> self(this);
    Workers::run([self, book = book_, rule = *state_.wizardRule, data = *state_.pendingDataURL, destination, accessing,
                  flag, home = home_, environment = workEnvironment(), progress = progressReporter(flag),
                  wait = context_.ledgerWait] {
        std::expected<RelocationRecord, RelocationError> outcome = std::unexpected(busy());
        QStringList linkedOutside;
        // The outcome is journalled and recorded by the work itself, so a closed window loses nothing; the ledger
        // is this process's until the work is over.
        const auto owner = book->own(wait);
        if (!owner)
            outcome = std::unexpected(refused(owner.error()));
        if (const auto claim = owner ? RelocationWorkClaim::claim(QDir::cleanPath(data)) : std::nullopt) {
            RelocationRecovery::recover(*book, environment, home, &*claim);
            outcome =
                RelocationEngine::migrate(rule, data, destination, home, *flag, progress, environment, &linkedOutside);
        }
        if (accessing)
            Bookmark::stopAccessing(destination);
        postToGui(self, [outcome, rule, linkedOutside](RelocationStore& s) {
            s.finishMigration(outcome, rule, linkedOutside);
        });
    });
}

void RelocationStore::finishMigration(const std::expected<RelocationRecord, RelocationError>& outcome,
                                      const RelocationRule& rule, const QStringList& linkedOutside)
{
    state_.isWorking = false;
    state_.phase.reset();
    state_.progress = 0;
    if (!outcome) {
        state_.wizardError = outcome.error().errorDescription();
        publish();
        return;
    }
    state_.wizardRecord = *outcome;
    updateRow(*outcome);
    std::int64_t size = 0;
    for (const AppRow& row : state_.appRows)
        if (row.rule.id == rule.id) {
            size = row.sizeBytes;
            break;
        }
    state_.message = formatLocalized(text(QStringLiteral("relocation.toast.migrated")),
                                     {text(rule.nameKey), SizeAccountant::format(size).text()});
    if (!linkedOutside.isEmpty())
        *state_.message += u'\n' + formatLocalized(text(QStringLiteral("relocation.toast.linkedOutside")),
                                                   {linkedOutside.join(QStringLiteral(", "))});
    messageAppID_ = rule.id;
    publish();
    showSaveError();
}

RelocationEnvironment RelocationStore::workEnvironment() const
{
    RelocationEnvironment environment = context_.environment;
    environment.journal = book_;
    return environment;
}

RelocationError RelocationStore::busy()
{
    return RelocationError::of(RelocationError::Kind::busyElsewhere);
}

RelocationError RelocationStore::refused(const RelocationRecordBook::Refusal& refusal)
{
    return refusal.busy ? busy() : RelocationError::of(RelocationError::Kind::ledgerLockRefused, refusal.text);
}

void RelocationStore::cancelWork()
{
    if (workCancellation_)
        workCancellation_->cancel();
}

void RelocationStore::rollback(const RelocationRecord& record)
{
    if (state_.isWorking)
        return;
    state_.errorMessage.reset();
    auto flag = beginWork();
    QPointer<RelocationStore> self(this);
    Workers::run([self, book = book_, record, flag, home = home_, environment = workEnvironment(),
                  progress = progressReporter(flag), wait = context_.ledgerWait] {
        std::optional<RelocationError> error = busy();
        std::optional<RelocationLeftover> leftover;
        const auto owner = book->own(wait);
        if (!owner)
            error = refused(owner.error());
        if (const auto claim = owner ? RelocationWorkClaim::claim(QDir::cleanPath(record.sourcePath)) : std::nullopt) {
            RelocationRecovery::recover(*book, environment, home, &*claim);
            // Settling may have ended this relocation already (a rollback killed after its swap).
            const auto records = book->records();
            const bool recorded = std::any_of(records.begin(), records.end(), [&](const RelocationRecord& r) {
                return r.sourcePath == record.sourcePath;
            });
            const auto outcome = recorded
                                     ? RelocationEngine::restore(record, home, *flag, progress, environment)
                                     : std::expected<std::optional<RelocationLeftover>, RelocationError>{std::nullopt};
            error.reset();
            if (outcome)
                leftover = *outcome;
            else
                error = outcome.error();
        }
        postToGui(self, [record, error, leftover](RelocationStore& s) { s.finishRollback(record, error, leftover); });
    });
}

void RelocationStore::finishRollback(const RelocationRecord& record, const std::optional<RelocationError>& error,
                                     const std::optional<RelocationLeftover>& leftover)
{
    state_.isWorking = false;
    state_.phase.reset();
    state_.progress = 0;
    if (error) {
        state_.errorMessage = error->errorDescription();
        publish();
        return;
    }
    state_.message = formatLocalized(text(QStringLiteral("relocation.toast.rolledBack")), {appName(record.appID)});
    messageAppID_.reset();
    state_.hasLoaded = false;
    publish();
    load(true);
    // The data is home; what stayed on the disk is said beside it (after the load, which clears old errors).
    if (leftover) {
        state_.errorMessage = formatLocalized(text(QStringLiteral("relocation.toast.rolledBackLeftover")),
                                              {fileErrorDescription(leftover->error), leftover->path});
        publish();
    }
}

void RelocationStore::repair(const RelocationRecord& record)
{
    const auto owner = book_->own(guiWait);
    if (!owner) {
        setErrorMessage(refused(owner.error()).errorDescription());
        return;
    }
    const auto repaired = RelocationEngine::repair(record, home_, context_.environment);
    if (!repaired) {
        setErrorMessage(repaired.error().errorDescription());
        return;
    }
    book_->replace(repaired->sourcePath, *repaired);
    updateRow(*repaired);
    state_.message = formatLocalized(text(QStringLiteral("relocation.toast.repaired")), {appName(repaired->appID)});
    messageAppID_ = repaired->appID;
    publish();
    showSaveError();
}

Launcher& RelocationStore::launcher() const
{
    return context_.launcher ? *context_.launcher : Launcher::system();
}

void RelocationStore::openApp(const QStringList& bundleIDs)
{
    for (const QString& id : bundleIDs) {
        const QStringList paths = knownApps().applicationPaths(id);
        if (paths.isEmpty())
            continue;
        launcher().openApplication(paths.first());
        return;
    }
}

// Only web links are opened; a settings page of a browser's own scheme falls to opening the browser.
void RelocationStore::openNativeSetting(const NativeSettingHint& hint)
{
    if (hint.urlString && launcher().openUrl(QUrl(*hint.urlString)))
        return;
    openApp(hint.bundleID ? QStringList{*hint.bundleID} : QStringList{});
}

void RelocationStore::openBrowserSettings(const BrowserRule& rule)
{
    if (launcher().openUrl(QUrl(rule.settingsURLString)))
        return;
    openApp(rule.bundleIDs);
}

}  // namespace tarnwick
