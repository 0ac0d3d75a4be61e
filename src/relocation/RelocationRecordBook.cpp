#include "relocation/RelocationRecordBook.h"

#include "core/LanguageStore.h"
#include "platform/Format.h"

#include <algorithm>
#include <map>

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

void RelocationRecordBook::reload()
{
    std::lock_guard lock(mutex_);
    if (unsaved_) {
        saveLocked();
        return;
    }
    contents_ = ledger_.read();
    if (contents_.repaired) {
        contents_.repaired = false;
        saveLocked();
    }
}

void RelocationRecordBook::replace(const QString& sourcePath, const std::optional<RelocationRecord>& record)
{
    update([&](std::vector<RelocationRecord>& records) {
        std::erase_if(records, [&](const RelocationRecord& r) { return r.sourcePath == sourcePath; });
        if (record)
            records.push_back(*record);
        return true;
    });
}

void RelocationRecordBook::update(const std::function<bool(std::vector<RelocationRecord>&)>& change)
{
    std::lock_guard lock(mutex_);
    if (change(contents_.records) || unsaved_)
        saveLocked();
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

std::expected<void, QString> RelocationRecordBook::write(const RelocationJournalEntry& entry,
                                                         const RecordChange& change)
{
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
    std::lock_guard lock(mutex_);
    RelocationLedger::Contents next = contents_;
    std::erase_if(next.journal, [&](const RelocationJournalEntry& e) { return e.id == id; });
    if (next.journal.size() == contents_.journal.size())
        return {};
    return commitLocked(std::move(next));
}

}  // namespace tarnwick
