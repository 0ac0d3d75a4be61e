#pragma once
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "relocation/RelocationJournal.h"
#include "relocation/RelocationLedger.h"

namespace tarnwick {

// The ledger's records and journal as the store and its running work share them: a migration or rollback
// journals its steps and records its own outcome here, so it is kept even when the store is gone by then.
// A save that failed leaves the records marked unsaved; the next change or load tries again. A journal
// step is all or nothing: when it cannot be written, nothing of it is kept.
class RelocationRecordBook final : public RelocationJournal {
public:
    explicit RelocationRecordBook(RelocationLedger ledger) : ledger_(std::move(ledger)) {}

    // One book per ledger file in the process, so two stores never write over each other's steps.
    static std::shared_ptr<RelocationRecordBook> shared(const RelocationLedger& ledger);

    std::vector<RelocationRecord> records() const;
    std::vector<RelocationJournalEntry> journal() const;
    // Reads the file, unless records not yet written are held: those are written first and kept. What a
    // damaged file still held is written back at once (the file itself was set aside).
    void reload();
    // Drops every record of that source path and, when given, appends the new one; then saves.
    void replace(const QString& sourcePath, const std::optional<RelocationRecord>& record);
    // Applies a change to the records and saves when it reports one.
    void update(const std::function<bool(std::vector<RelocationRecord>&)>& change);
    // The last save's failure, none after a save that worked.
    std::optional<RelocationLedger::WriteFailure> saveError() const;
    QString filePath() const { return ledger_.filePath(); }

    std::expected<void, QString> write(const RelocationJournalEntry& entry, const RecordChange& change = {}) override;
    std::expected<void, QString> erase(const QString& id) override;

private:
    void saveLocked();
    std::expected<void, QString> commitLocked(RelocationLedger::Contents next);
    RelocationLedger ledger_;
    mutable std::mutex mutex_;
    RelocationLedger::Contents contents_;
    bool unsaved_ = false;
    std::optional<RelocationLedger::WriteFailure> saveError_;
};

}  // namespace tarnwick
