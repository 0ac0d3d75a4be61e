#pragma once
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <expected>
#include <optional>
#include <vector>

#include "platform/fs/UniqueFd.h"
#include "relocation/LedgerLock.h"
#include "relocation/RelocationJournal.h"
#include "relocation/RelocationRecord.h"

namespace tarnwick {

// The file "relocation-ledger.json": reads and writes the whole list of records, and the journal of the
// migrations and rollbacks under way.
class RelocationLedger final {
public:
    struct Contents {
        std::vector<RelocationRecord> records;
        std::vector<RelocationJournalEntry> journal;
        // Some of the file could not be used (a damaged record or entry, or two records of one source):
        // the file was set aside, and what is here should be written again.
        bool repaired = false;
        bool operator==(const Contents&) const = default;
    };

    inline static const QString fileName = QStringLiteral("relocation-ledger.json");
    // Stored files larger than this are not ours to trust.
    static constexpr qint64 maxFileBytes = 16LL * 1024 * 1024;

    // No path: the file in the application's data folder. A given path keeps its own folder.
    explicit RelocationLedger(std::optional<QString> filePath = std::nullopt);

    // The records; empty when there is no file. A file that cannot be read or decoded is set aside as
    // "relocation-ledger.corrupt-<unix seconds>.json" beside it (never over an existing file) and the result
    // is empty. A record that cannot be decoded is left out and the others are kept; the file is set aside
    // all the same, so nothing of it is lost. Of two records of one source path the newer is kept.
    // Creates nothing.
    std::vector<RelocationRecord> load() const;
    // The records and the journal, read the same way.
    Contents read() const;

    // Replaces the file atomically (0600 from creation, folder 0700). False when nothing was written:
    // the folder or file could not be written, or a damaged file in the way could not be set aside.
    bool save(const std::vector<RelocationRecord>& records) const;
    // Why nothing was written; `error` is the errno of a failed create, write or rename.
    struct WriteFailure {
        enum class Cause { folder, dataFolder, damagedFileInTheWay, io };
        Cause cause = Cause::io;
        int error = 0;
    };
    // The same, with the reason when nothing was written.
    std::expected<void, WriteFailure> write(const std::vector<RelocationRecord>& records) const;
    // The same for the records and the journal together.
    std::expected<void, WriteFailure> write(const Contents& contents) const;
    // The reason in the UI language.
    static QString failureText(const WriteFailure& failure);

    // The ledger's path now: where load reads and save writes.
    QString filePath() const;

    // The file beside the ledger whose lock says which process owns the ledger ("<name>.lock").
    QString lockPath() const;
    // Takes that lock, making the ledger's folder and the file when missing; does not wait.
    std::expected<LedgerLock, LedgerLock::Failure> takeLock() const;
    // Whether another process holds the lock now; takes and creates nothing.
    bool lockHeldElsewhere() const;

    // The file's bytes: one JSON array of the records, then the journal's entries.
    static QByteArray encode(const std::vector<RelocationRecord>& records);
    static QByteArray encodeContents(const Contents& contents);
    // None when the file as a whole is not one of ours (not UTF-8, not JSON, not an array).
    static std::optional<Contents> decodeContents(const QByteArray& data);
    // The state's name as the file stores it.
    static QString stateName(RelocationRecord::State state);

private:
    enum class Check { absent, valid, setAside, stuck };
    // The ledger's path with its folder made private, or why it cannot be written there.
    std::expected<QString, WriteFailure> writablePath() const;
    // Reads the file; a bad one is moved aside.
    Check inspect(Contents* contents, const QString& path) const;
    std::optional<QString> explicitPath_;
};

}  // namespace tarnwick
