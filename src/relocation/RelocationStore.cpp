#include "relocation/RelocationStore.h"

#include <algorithm>
#include <cerrno>

#include <QCoreApplication>
#include <QDir>
#include <QPointer>

#include "core/LanguageStore.h"
#include "platform/home/AppPaths.h"
#include "platform/fs/Bookmark.h"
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

// ---- rows

RelocationStore::AppRow::Status RelocationStore::AppRow::status(const MountInfo& mounts) const
{
    if (!health) {
        if (rule.strategy.hint())
            return Status::nativeSetting;
        if (!rule.strategy.isSymlink())
            return Status::unsupported;
        if (dataURL) {
            const auto volume = VolumeInfo::info(*dataURL, mounts);
            if (volume && volume->isExternal)
                return Status::onExternal;
        }
        return Status::migratable;
    }
    if (health->kind == RelocationHealth::Kind::ok)
        return record && record->state == RelocationRecord::State::pendingVerification ? Status::pendingVerification
                                                                                       : Status::onExternal;
    return Status::needsRepair;
}

// ---- the store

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
    message_ = std::move(value);
    messageAppID_.reset();
    publish();
}

void RelocationStore::setErrorMessage(std::optional<QString> value)
{
    errorMessage_ = std::move(value);
    publish();
}

void RelocationStore::restoreDestination()
{
    const MountInfo& mounts = *context_.environment.mounts;
    if (const auto data = defaults_.data(bookmarkKey)) {
        // A stale bookmark is used as it resolves; it is not made again.
        if (const auto resolved = Bookmark::resolve(*data, mounts)) {
            destinationRoot_ = resolved->path;
            destinationVolume_ = VolumeInfo::info(resolved->path, mounts);
            return;
        }
    }
    if (const auto path = defaults_.string(pathKey)) {
        destinationRoot_ = *path;
        destinationVolume_ = VolumeInfo::info(*path, mounts);
    }
}

void RelocationStore::showSaveError()
{
    const auto error = book_->saveError();
    if (!error)
        return;
    const QString shown = formatLocalized(text(QStringLiteral("relocation.error.ledgerSave")),
                                          {book_->filePath(), saveFailureText(*error)});
    if (wizardRule_)
        wizardError_ = shown;
    else
        errorMessage_ = shown;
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
    if (isLoading_)
        return;
    isLoading_ = true;
    errorMessage_.reset();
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
        bool busyElsewhere = false;
        if (!book->journal().empty()) {
            if (const auto owner = book->own(wait))
                recovered = RelocationRecovery::recover(*book, environment, home);
            else
                busyElsewhere = true;
        } else {
            busyElsewhere = book->heldElsewhere();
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
                         kept = recovered.kept, busyElsewhere,
                         healthBySource = std::move(healthBySource)](RelocationStore& s) mutable {
            s.knownApps_ = known;
            // The data of a moved app on a disk that is not connected cannot be measured now: it keeps the size
            // last measured.
            for (AppRow& row : appRows) {
                if (row.sizeBytes > 0 || !row.record)
                    continue;
                for (const AppRow& old : s.appRows_)
                    if (old.rule.id == row.rule.id && old.record && old.record->sourcePath == row.record->sourcePath)
                        row.sizeBytes = old.sizeBytes;
            }
            s.presentRows(std::move(appRows), browserRows);
            // The load's check is a check like any other: the ledger records what it found.
            s.recordHealth(healthBySource);
            s.showKept(kept, busyElsewhere);
        });
    });
}

void RelocationStore::showKept(const std::vector<RelocationRecovery::Report::Kept>& kept, bool busyElsewhere)
{
    QStringList lines;
    for (const auto& k : kept)
        lines << formatLocalized(text(QStringLiteral("relocation.recovery.kept")),
                                 {appName(k.appID), k.paths.join(QStringLiteral(", "))});
    if (busyElsewhere)
        lines << text(QStringLiteral("relocation.busyElsewhere"));
    if (lines.isEmpty())
        return;
    errorMessage_ = lines.join(u'\n');
    publish();
}

void RelocationStore::presentRows(std::vector<AppRow> apps, std::vector<BrowserRow> browsers)
{
    appRows_ = std::move(apps);
    browserRows_ = std::move(browsers);
    isLoading_ = false;
    hasLoaded_ = true;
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
    for (AppRow& row : appRows_) {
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
    if (!message_ || !messageAppID_)
        return;
    for (const AppRow& row : appRows_)
        if (row.rule.id == *messageAppID_ && row.health && row.health->kind != RelocationHealth::Kind::ok) {
            message_.reset();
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
    for (AppRow& row : appRows_) {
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
    for (AppRow& row : appRows_) {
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
    wizardError_.reset();
    wizardRecord_.reset();
    wizardRule_ = row.rule;
    message_.reset();
    messageAppID_.reset();
    errorMessage_.reset();
    pendingDataURL_ = row.dataURL;
    publish();
}

void RelocationStore::closeWizard()
{
    wizardRule_.reset();
    wizardRecord_.reset();
    wizardError_.reset();
    pendingDataURL_.reset();
    publish();
}

QString RelocationStore::destinationStartFolder() const
{
    return destinationRoot_.value_or(home_);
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
    destinationRoot_ = chosen;
    destinationVolume_ = VolumeInfo::info(chosen, mounts);
    // What was said about the destination before no longer holds.
    if (wizardError_ && (*wizardError_ == text(QStringLiteral("transfer.noDestination")) ||
                         wizardError_->startsWith(text(QStringLiteral("error.relocation.badDestination")))))
        wizardError_.reset();
    publish();
}

RelocationStore::DestinationProblem RelocationStore::destinationProblem() const
{
    using P = DestinationProblem;
    if (!destinationRoot_)
        return P::notChosen;
    // The facts are those read when it was chosen; only whether its disk is still there is looked at again.
    if (!destinationVolume_)
        return P::notConnected;
    const VolumeInfo& volume = *destinationVolume_;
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
    const QString disk = destinationVolume_ ? destinationVolume_->name : destinationRoot_.value_or(QString());
    switch (destinationProblem()) {
    case P::none:
    case P::notChosen: return {};
    case P::notConnected: return formatLocalized(text(QStringLiteral("relocation.destination.notConnected")), {disk});
    case P::internalDisk: return formatLocalized(text(QStringLiteral("relocation.destination.internal")), {disk});
    case P::noVolumeUUID: return formatLocalized(text(QStringLiteral("relocation.destination.noUUID")), {disk});
    case P::fileSystem:
        return formatLocalized(text(QStringLiteral("relocation.destination.fileSystem")),
                               {disk, destinationVolume_->fileSystem});
    }
    return {};
}

std::shared_ptr<CancellationFlag> RelocationStore::beginWork()
{
    auto flag = std::make_shared<CancellationFlag>();
    workCancellation_ = flag;
    isWorking_ = true;
    phase_ = RelocationPhase::copying;
    progress_ = 0;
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
            s.phase_ = phase;
            s.progress_ = fraction;
            s.publish();
        });
    };
}

void RelocationStore::startMigration()
{
    if (!wizardRule_ || !pendingDataURL_)
        return;
    if (!destinationRoot_) {
        wizardError_ = text(QStringLiteral("transfer.noDestination"));
        publish();
        return;
    }
    if (!destinationSupported()) {
        wizardError_ = text(QStringLiteral("error.relocation.badDestination")) + u'\n' + destinationProblemText();
        publish();
        return;
    }
    if (isWorking_)
        return;
    wizardError_.reset();
    auto flag = beginWork();

    const QString destination = *destinationRoot_;
    const bool accessing = Bookmark::startAccessing(destination);
    QPointer<RelocationStore> self(this);
    Workers::run([self, book = book_, rule = *wizardRule_, data = *pendingDataURL_, destination, accessing, flag,
                  home = home_, environment = workEnvironment(), progress = progressReporter(flag),
                  wait = context_.ledgerWait] {
        std::expected<RelocationRecord, RelocationError> outcome = std::unexpected(busy());
        // The outcome is journalled and recorded by the work itself, so a closed window loses nothing; the ledger
        // is this process's until the work is over.
        const auto owner = book->own(wait);
        if (const auto claim = owner ? RelocationWorkClaim::claim(QDir::cleanPath(data)) : std::nullopt) {
            RelocationRecovery::recover(*book, environment, home, &*claim);
            outcome = RelocationEngine::migrate(rule, data, destination, home, *flag, progress, environment);
        }
        if (accessing)
            Bookmark::stopAccessing(destination);
        postToGui(self, [outcome, rule](RelocationStore& s) { s.finishMigration(outcome, rule); });
    });
}

void RelocationStore::finishMigration(const std::expected<RelocationRecord, RelocationError>& outcome,
                                      const RelocationRule& rule)
{
    isWorking_ = false;
    phase_.reset();
    progress_ = 0;
    if (!outcome) {
        wizardError_ = outcome.error().errorDescription();
        publish();
        return;
    }
    wizardRecord_ = *outcome;
    updateRow(*outcome);
    std::int64_t size = 0;
    for (const AppRow& row : appRows_)
        if (row.rule.id == rule.id) {
            size = row.sizeBytes;
            break;
        }
    message_ = formatLocalized(text(QStringLiteral("relocation.toast.migrated")),
                               {text(rule.nameKey), SizeAccountant::format(size).text()});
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

void RelocationStore::cancelWork()
{
    if (workCancellation_)
        workCancellation_->cancel();
}

void RelocationStore::rollback(const RelocationRecord& record)
{
    if (isWorking_)
        return;
    errorMessage_.reset();
    auto flag = beginWork();
    QPointer<RelocationStore> self(this);
    Workers::run([self, book = book_, record, flag, home = home_, environment = workEnvironment(),
                  progress = progressReporter(flag), wait = context_.ledgerWait] {
        std::optional<RelocationError> error = busy();
        std::optional<RelocationLeftover> leftover;
        const auto owner = book->own(wait);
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
    isWorking_ = false;
    phase_.reset();
    progress_ = 0;
    if (error) {
        errorMessage_ = error->errorDescription();
        publish();
        return;
    }
    message_ = formatLocalized(text(QStringLiteral("relocation.toast.rolledBack")), {appName(record.appID)});
    messageAppID_.reset();
    hasLoaded_ = false;
    publish();
    load(true);
    // The data is home; what stayed on the disk is said beside it (after the load, which clears old errors).
    if (leftover) {
        errorMessage_ = formatLocalized(text(QStringLiteral("relocation.toast.rolledBackLeftover")),
                                        {fileErrorDescription(leftover->error), leftover->path});
        publish();
    }
}

void RelocationStore::repair(const RelocationRecord& record)
{
    const auto owner = book_->own(guiWait);
    if (!owner) {
        setErrorMessage(busy().errorDescription());
        return;
    }
    const auto repaired = RelocationEngine::repair(record, home_, context_.environment);
    if (!repaired) {
        setErrorMessage(repaired.error().errorDescription());
        return;
    }
    book_->replace(repaired->sourcePath, *repaired);
    updateRow(*repaired);
    message_ = formatLocalized(text(QStringLiteral("relocation.toast.repaired")), {appName(repaired->appID)});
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
