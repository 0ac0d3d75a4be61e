#include "relocation/RelocationRecordBook.h"

#include "core/LanguageStore.h"
#include "platform/data/Format.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

namespace tarnwick {

std::shared_ptr<RelocationRecordBook> RelocationRecordBook::shared(const RelocationLedger& ledger)
{
    static std::mutex mutex;
    static std::map<QString, std::weak_ptr<RelocationRecordBook>> books;
    std::lock_guard lock(mutex);
    const QString path = ledger.filePath();
    if (auto book = books[path].lock())
        return book;
    std::erase_if(books, [](const auto& entry) { return entry.second.expired(); });
    auto book = std::make_shared<RelocationRecordBook>(ledger);
    books[path] = book;
    return book;
}

std::vector<RelocationRecord> RelocationRecordBook::records() const
{
    std::lock_guard lock(mutex_);
    return contents_.records;
}

std::vector<RelocationJournalEntry> RelocationRecordBook::journal() const
{
    std::lock_guard lock(mutex_);
    return contents_.journal;
}

RelocationRecordBook::Ownership::~Ownership()
{
    if (book_)
        book_->release();
}

std::expected<RelocationRecordBook::Ownership, RelocationRecordBook::Refusal>
RelocationRecordBook::own(std::chrono::milliseconds wait)
{
    std::lock_guard own(ownMutex_);
    if (owners_ == 0) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        auto taken = ledger_.takeLock();
        while (!taken && taken.error().problem == LedgerLock::Problem::heldElsewhere &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            taken = ledger_.takeLock();
        }
        if (taken)
            lock_ = std::move(*taken);
        else if (taken.error().problem != LedgerLock::Problem::system || taken.error().error != EROFS)
            return std::unexpected(refusal(taken.error()));
        std::lock_guard held(mutex_);
        // What the last owner wrote, unless this process holds records the file does not have yet: ones it could
        // not save, or what it kept of a damaged file it set aside, unless another owner has written one since.
        if (!unsaved_ && (!contents_.repaired || QFileInfo::exists(ledger_.filePath())))
            contents_ = ledger_.read();
        saveHeldLocked();
    }
    ++owners_;
    return Ownership(this);
}

RelocationRecordBook::Refusal RelocationRecordBook::refusal(const LedgerLock::Failure& failure) const
{
    using Problem = LedgerLock::Problem;
    const auto text = [](const char* key) { return LanguageStore::shared().bundle().text(QLatin1String(key)); };
    QString why;
    switch (failure.problem) {
    case Problem::heldElsewhere: return {true, busyText()};
    case Problem::notAFile: why = text("relocation.lockReason.notAFile"); break;
    case Problem::notOurs: why = text("relocation.lockReason.notOurs"); break;
    case Problem::system:
        why = RelocationLedger::failureText({RelocationLedger::WriteFailure::Cause::io, failure.error});
        break;
    }
    return {false, formatLocalized(text("relocation.lockRefused"), {ledger_.lockPath(), why})};
}

void RelocationRecordBook::release()
{
    std::lock_guard own(ownMutex_);
    if (--owners_ == 0)
        lock_ = LedgerLock();
}

bool RelocationRecordBook::heldElsewhere() const
{
    // A lock of this process's own (on its own open file) refuses this one too; only other holders count.
    {
        std::lock_guard own(ownMutex_);
        if (owners_ > 0)
            return false;
    }
    return ledger_.lockHeldElsewhere();
}

void RelocationRecordBook::saveHeldLocked()
{
    if (!unsaved_ && !contents_.repaired)
        return;
    contents_.repaired = false;
    saveLocked();
}

void RelocationRecordBook::reload()
{
    {
        std::lock_guard lock(mutex_);
        if (!unsaved_)
            contents_ = ledger_.read();
        if (!unsaved_ && !contents_.repaired)
            return;
    }
    // Something to write back: only as the owner, and not now when another process owns the ledger.
    if (const auto owner = own(std::chrono::milliseconds(0))) {
        std::lock_guard lock(mutex_);
        saveHeldLocked();
    }
}

bool RelocationRecordBook::replace(const QString& sourcePath, const std::optional<RelocationRecord>& record)
{
    return update([&](std::vector<RelocationRecord>& records) {
        std::erase_if(records, [&](const RelocationRecord& r) { return r.sourcePath == sourcePath; });
        if (record)
            records.push_back(*record);
        return true;
    });
}

bool RelocationRecordBook::update(const std::function<bool(std::vector<RelocationRecord>&)>& change,
                                  std::chrono::milliseconds wait)
{
    const auto owner = own(wait);
    if (!owner)
        return false;
    std::lock_guard lock(mutex_);
    if (change(contents_.records) || unsaved_)
        saveLocked();
    return true;
}

std::optional<RelocationLedger::WriteFailure> RelocationRecordBook::saveError() const
{
    std::lock_guard lock(mutex_);
    return saveError_;
}

void RelocationRecordBook::saveLocked()
{
    const auto written = ledger_.write(contents_);
    unsaved_ = !written;
    if (written)
        saveError_.reset();
    else
        saveError_ = written.error();
}

std::expected<void, QString> RelocationRecordBook::commitLocked(RelocationLedger::Contents next)
{
    const auto written = ledger_.write(next);
    if (!written) {
        const QString reason =
            formatLocalized(LanguageStore::shared().bundle().text(QStringLiteral("relocation.error.journal")),
                            {ledger_.filePath(), RelocationLedger::failureText(written.error())});
        return std::unexpected(reason);
    }
    // Whatever was held unsaved went out with this write.
    contents_ = std::move(next);
    unsaved_ = false;
    saveError_.reset();
    return {};
}

QString RelocationRecordBook::busyText()
{
    return LanguageStore::shared().bundle().text(QStringLiteral("error.relocation.busyElsewhere"));
}

std::expected<void, QString> RelocationRecordBook::write(const RelocationJournalEntry& entry,
                                                         const RecordChange& change)
{
    // Work started through a store holds the ledger already; other callers take it for each step.
    const auto owner = own(std::chrono::milliseconds(0));
    if (!owner)
        return std::unexpected(owner.error().text);
    std::lock_guard lock(mutex_);
    RelocationLedger::Contents next = contents_;
    const auto same = std::find_if(next.journal.begin(), next.journal.end(),
                                   [&](const RelocationJournalEntry& e) { return e.id == entry.id; });
    if (same != next.journal.end())
        *same = entry;
    else
        next.journal.push_back(entry);
    if (change.removeSource)
        std::erase_if(next.records, [&](const RelocationRecord& r) { return r.sourcePath == *change.removeSource; });
    if (change.put) {
        std::erase_if(next.records, [&](const RelocationRecord& r) { return r.sourcePath == change.put->sourcePath; });
        next.records.push_back(*change.put);
    }
    return commitLocked(std::move(next));
}

std::expected<void, QString> RelocationRecordBook::erase(const QString& id)
{
    const auto owner = own(std::chrono::milliseconds(0));
    if (!owner)
        return std::unexpected(owner.error().text);
    std::lock_guard lock(mutex_);
    RelocationLedger::Contents next = contents_;
    std::erase_if(next.journal, [&](const RelocationJournalEntry& e) { return e.id == id; });
    if (next.journal.size() == contents_.journal.size())
        return {};
    return commitLocked(std::move(next));
}

}  // namespace tarnwick
