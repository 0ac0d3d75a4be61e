/*
 * Keeps the panel's rows and the ledger's record states in step with what is on disk. A load
 * prepares the book on the calling thread, then a worker settles leftovers and builds the rows
 * from copied inputs, and a posted callback publishes them and writes the health it found back to
 * the ledger. The later checks do their work on the calling thread and only adjust rows that
 * exist. Records are matched to rows by app id, but health is matched to records by source path.
 */
#include "relocation/RelocationLoadFlow.h"

#include <QPointer>

#include "apps/InstalledAppsSnapshot.h"
#include "platform/data/Format.h"
#include "platform/system/Workers.h"
#include "scan/SizeAccountant.h"

namespace tarnwick {

namespace {

// Seven days (7 × 86400 seconds). The comparison is strict, so a record aged exactly 604800
// seconds is still pending.
constexpr qint64 settleSeconds = 604800;
// The wait for ledger updates made on the calling thread; the worker uses the ledgerWait
// dependency instead.
constexpr std::chrono::milliseconds guiWait = RelocationContext::guiWait;

// Rests on lstat, so a link that points to a folder answers false. A source replaced by a link is
// therefore not taken for the data itself.
bool isFolder(const QString& path)
{
    return RelocationEngine::pathKind(path) == RelocationEngine::ItemKind::directory;
}

}  // namespace

RelocationLoadFlow::RelocationLoadFlow(RelocationContext& context, RelocationStateHolder& state)
    : RelocationFlow(context, state)
{
}

void RelocationLoadFlow::showSaveError()
{
    // The error is the one the book holds, not an argument, so this has to be called after the
    // update whose outcome it should show.
    const auto& book_ = context_.book();
    const auto error = book_->saveError();
    if (!error)
        return;
    const QString shown = formatLocalized(text(QStringLiteral("relocation.error.ledgerSave")),
                                          {book_->filePath(), RelocationLedger::failureText(*error)});
    if (state_.wizardRule)
        state_.wizardError = shown;
    else
        state_.errorMessage = shown;
    publish();
}

void RelocationLoadFlow::promoteSettledRecords()
{
    const QDateTime now = context_.dependencies().now();
    // Not now when another process owns the ledger: the next load promotes them.
    context_.book()->update(
        [&](std::vector<RelocationRecord>& records) {
            bool changed = false;
            for (RelocationRecord& record : records) {
                if (record.state == RelocationRecord::State::pendingVerification &&
                    record.createdAt.secsTo(now) > settleSeconds) {
                    // A record made 8 days ago has 691200 seconds behind it and becomes stable. A
                    // creation time in the future gives a negative age, so that record stays
                    // pending.
                    record.state = RelocationRecord::State::stable;
                    changed = true;
                }
            }
            return changed;
        },
        guiWait);
}

void RelocationLoadFlow::load(bool measureSizes)
{
    // The flag stays set until presentRows clears it, which covers the whole stretch of worker
    // time.
    if (state_.isLoading)
        return;
    state_.isLoading = true;
    // Cleared before the steps below, because showSaveError may put a fresh message here that must
    // survive.
    state_.errorMessage.reset();
    publish();
    // The reload comes before the promotion, so the ages are judged on the records as the file has
    // them now.
    context_.book()->reload();
    promoteSettledRecords();
    showSaveError();

    const RelocationStoreDependencies& deps = context_.dependencies();
    // The flow may be destroyed while the worker runs. The worker uses only its captures and hands
    // this pointer to postToGui; it must not call members of the flow itself.
    QPointer<RelocationLoadFlow> self(this);
    Workers::run([self, book = context_.book(), apps = deps.apps, browsers = deps.browsers, measureSizes,
                  home = context_.home(), environment = deps.environment, installed = deps.installedApps,
                  wait = deps.ledgerWait] {
        // Work a kill or an unplugged disk left half done is settled before anything is shown, by the ledger's
        // owner only: what another process is doing is journalled as well and is left alone.
        RelocationRecovery::Report recovered;
        std::optional<QString> refused;
        // Journal entries need ownership to be settled, so the lock is asked for only when there
        // are some. The ownership lasts for this statement only and is not held through the slow
        // measuring below. Without entries it is enough to find out whether another process is the
        // owner, so that the user can be told.
        if (!book->journal().empty()) {
            if (const auto owner = book->own(wait))
                recovered = RelocationRecovery::recover(*book, environment, home);
            else
                refused = owner.error().busy ? text(QStringLiteral("relocation.busyElsewhere")) : owner.error().text;
        } else if (book->heldElsewhere()) {
            refused = text(QStringLiteral("relocation.busyElsewhere"));
        }
        // Taken after the recovery, which may have changed the records; rows built from an earlier
        // copy would show the state before it.
        const auto records = book->records();
        // Read once for the pass; the rows and the panel ask this.
        const std::shared_ptr<const InstalledApps> known =
            InstalledAppsSnapshot::take(installed ? *installed : InstalledApps::system());
        const InstalledApps& installedApps = *known;
        std::vector<AppRow> appRows;
        std::map<QString, RelocationHealth> healthBySource;
        for (const RelocationRule& rule : apps) {
            std::optional<RelocationRecord> record;
            // A row holds one record: the first in ledger order with this app id.
            for (const RelocationRecord& r : records)
                if (r.appID == rule.id) {
                    record = r;
                    break;
                }
            const bool isInstalled = rule.isInstalled(installedApps);
            // An app that was uninstalled after its move keeps its row, since its data still lies
            // at the target.
            if (!isInstalled && !record)
                continue;
            AppRow row{rule, rule.existingDataURL(home), isInstalled, 0, record, std::nullopt};
            if (record) {
                row.health = RelocationEngine::health(*record, environment);
                healthBySource[record->sourcePath] = *row.health;
                // A moved folder is shown where its data is now, as right after the move.
                if (!row.dataURL) {
                    // The target is looked up through its volume first, so a disk mounted at a new
                    // place is found there. When the disk is absent or the folder is not there,
                    // the recorded path is shown instead.
                    const auto target = RelocationEngine::targetURL(*record, *environment.mounts);
                    row.dataURL = target && isFolder(*target) ? *target : record->targetPath;
                }
            }
            // The size stays 0 when measuring was not asked for or the folder cannot be seen; the
            // callback below reads 0 as "not measured".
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
                         healthBySource = std::move(healthBySource)](RelocationLoadFlow& s) mutable {
            // Set before the rows are published, so whoever asks in answer to that publish gets
            // the snapshot the rows were built from.
            s.context_.setKnownApps(known);
            // The data of a moved app on a disk that is not connected cannot be measured now: it keeps the size
            // last measured.
            for (AppRow& row : appRows) {
                if (row.sizeBytes > 0 || !row.record)
                    continue;
                // This has to run before presentRows, which replaces the old rows. The source path
                // must match as well as the app, so the size of a different relocation is not
                // carried over.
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

// Gives one line for each kept item and puts the refusal last. With nothing to report it leaves
// the current error message alone.
void RelocationLoadFlow::showKept(const std::vector<RelocationRecovery::Report::Kept>& kept,
                                  const std::optional<QString>& refused)
{
    QStringList lines;
    for (const auto& k : kept)
        lines << formatLocalized(text(QStringLiteral("relocation.recovery.kept")),
                                 {context_.appName(k.appID), k.paths.join(QStringLiteral(", "))});
    if (refused)
        lines << *refused;
    if (lines.isEmpty())
        return;
    state_.errorMessage = lines.join(u'\n');
    publish();
}

void RelocationLoadFlow::presentRows(std::vector<AppRow> apps, std::vector<BrowserRow> browsers)
{
    state_.appRows = std::move(apps);
    state_.browserRows = std::move(browsers);
    state_.isLoading = false;
    state_.hasLoaded = true;
    // Needs the new rows in place, since it judges the message by their health.
    dropStaleMessage();
    publish();
}

void RelocationLoadFlow::recordHealth(const std::map<QString, RelocationHealth>& healthBySource)
{
    // No findings means no relocation was checked, so neither the ledger nor the rows have
    // anything to take over.
    if (healthBySource.empty())
        return;
    const auto& book_ = context_.book();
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
                    // A repaired record goes back to pending, not straight to stable. Its creation
                    // time is untouched, so one made 30 days ago that broke and recovered is
                    // promoted again by the next load.
                    record.state = RelocationRecord::State::pendingVerification;
                    changed = true;
                }
            }
            return changed;
        },
        guiWait);
    showSaveError();
    // Read again after the update, so the rows show what the book really holds, whether or not the
    // change went through. A row whose source is no longer among the records keeps its old copy.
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

// A message that is not tied to an app is left alone, and so is one whose row has no health yet.
void RelocationLoadFlow::dropStaleMessage()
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

void RelocationLoadFlow::refreshHealth()
{
    const auto records = context_.book()->records();
    if (records.empty())
        return;
    // The states wait for the next check when another process owns the ledger; the rows show the health anyway.
    std::map<QString, RelocationHealth> healthBySource;
    for (const RelocationRecord& record : records)
        healthBySource[record.sourcePath] = RelocationEngine::health(record, context_.environment());
    // Recording comes first, so that applyRecordsToRows picks up the changed states.
    recordHealth(healthBySource);
    applyRecordsToRows();
}

void RelocationLoadFlow::applyRecordsToRows()
{
    const auto records = context_.book()->records();
    for (AppRow& row : state_.appRows) {
        // Cleared before the search, so a row whose record is gone loses its health too. The data
        // path and size are not touched here.
        row.record.reset();
        row.health.reset();
        for (const RelocationRecord& r : records)
            if (r.appID == row.rule.id) {
                row.record = r;
                row.health = RelocationEngine::health(r, context_.environment());
                break;
            }
    }
    dropStaleMessage();
    publish();
}

void RelocationLoadFlow::updateRow(const RelocationRecord& record)
{
    for (AppRow& row : state_.appRows) {
        if (row.rule.id != record.appID)
            continue;
        // The recorded path is used without looking up the volume. The size is left as it was, and
        // finishMigration reads it after this call.
        row.dataURL = record.targetPath;
        row.record = record;
        row.health = RelocationEngine::health(record, context_.environment());
    }
    publish();
}

}  // namespace tarnwick
