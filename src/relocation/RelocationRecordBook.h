#pragma once
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "relocation/RelocationJournal.h"
#include "relocation/LedgerLock.h"
#include "relocation/RelocationLedger.h"

namespace tarnwick {

// The ledger's records and journal as the store and its running work share them: a migration or rollback
// journals its steps and records its own outcome here, so it is kept even when the store is gone by then.
// A save that failed leaves the records marked unsaved; the next change or load tries again. A journal
// step is all or nothing: when it cannot be written, nothing of it is kept.
//
// Another process of this app may use the same ledger (a second login session of the user): the ledger's
// owner is the process that holds the lock of the file beside it, and only the owner writes. Work in flight
// holds it from its start to its end, so another process never settles or overwrites a step of it.
class RelocationRecordBook final : public RelocationJournal {
public:
    explicit RelocationRecordBook(RelocationLedger ledger) : ledger_(std::move(ledger)) {}

    // This process's hold on the ledger while it lives; holds taken meanwhile share it. The book must outlive it.
    class Ownership {
    public:
        Ownership(Ownership&& other) noexcept : book_(std::exchange(other.book_, nullptr)) {}
        Ownership& operator=(Ownership&&) = delete;
        ~Ownership();

    private:
        friend class RelocationRecordBook;
        explicit Ownership(RelocationRecordBook* book) : book_(book) {}
        RelocationRecordBook* book_;
    };
    // Why the ledger could not be taken: another process holds it, or its lock file cannot be used (the
    // text names the file and why). A lock is never skipped: relocation work does not start without it.
    struct Refusal {
        bool busy = true;
        QString text;
    };
    // Takes the ledger, waiting up to `wait` while another process holds it. The first hold reads the file
    // again, so what the other process wrote is not overwritten. A ledger on a read-only disk, where no process
    // can write, is taken without a lock: its writes fail and say why.
    std::expected<Ownership, Refusal> own(std::chrono::milliseconds wait);
    // Whether another process holds the ledger now; takes and creates nothing.
    bool heldElsewhere() const;

    // One book per ledger file in the process, so two stores never write over each other's steps.
    static std::shared_ptr<RelocationRecordBook> shared(const RelocationLedger& ledger);

    std::vector<RelocationRecord> records() const;
    std::vector<RelocationJournalEntry> journal() const;
    // Reads the file, unless records not yet written are held: those are written first and kept. What a
    // damaged file still held is written back at once (the file itself was set aside).
    void reload();
    // Drops every record of that source path and, when given, appends the new one; then saves. False as update.
    bool replace(const QString& sourcePath, const std::optional<RelocationRecord>& record);
    // Applies a change to the records and saves when it reports one, as the ledger's owner; false, with nothing
    // changed, when another process holds the ledger for longer than `wait`.
    bool update(const std::function<bool(std::vector<RelocationRecord>&)>& change,
                std::chrono::milliseconds wait = std::chrono::milliseconds(250));
    // The last save's failure, none after a save that worked.
    std::optional<RelocationLedger::WriteFailure> saveError() const;
    QString filePath() const { return ledger_.filePath(); }

    std::expected<void, QString> write(const RelocationJournalEntry& entry, const RecordChange& change = {}) override;
    std::expected<void, QString> erase(const QString& id) override;

private:
    void saveLocked();
    // Writes back what is held but not in the file.
    void saveHeldLocked();
    std::expected<void, QString> commitLocked(RelocationLedger::Contents next);
    void release();
    static QString busyText();
    Refusal refusal(const LedgerLock::Failure& failure) const;
    RelocationLedger ledger_;
    // Taking and giving up the lock; never held while `mutex_` is waited for.
    mutable std::mutex ownMutex_;
    int owners_ = 0;
    LedgerLock lock_;
    mutable std::mutex mutex_;
    RelocationLedger::Contents contents_;
    bool unsaved_ = false;
    std::optional<RelocationLedger::WriteFailure> saveError_;
};

}  // namespace tarnwick
