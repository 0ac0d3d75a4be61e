#pragma once
#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <expected>
#include <memory>
#include <optional>

#include "platform/fs/FileIdentity.h"
#include "relocation/RelocationRecord.h"

namespace tarnwick {

// What a migration or a rollback is doing, kept in the ledger from before its first change on disk until
// its outcome is recorded and nothing it made is left over. A kill can land between any two system calls:
// the entry names every path the work may have made, and the store finishes or undoes the work from it.
struct RelocationJournalEntry {
    enum class Operation { migrate, restore };
    // How far the work got. A later step than the one written may have happened; never an earlier one.
    enum class Step {
        started,     // nothing made yet (the names are drawn)
        copying,     // the copy folder exists, its identity is known
        verified,    // the copy is whole and proved equal
        swapped,     // migrate: the link stands at the source path; restore: the copy stands there
        cleaningUp,  // the outcome is recorded; what is left over is being removed
    };
    // The outcome, once decided: what the data folder's place holds for good.
    enum class Outcome { undecided, atHome, linked };

    QString id;  // a UUID
    Operation operation = Operation::migrate;
    Step step = Step::started;
    Outcome outcome = Outcome::undecided;
    QDateTime startedAt;  // UTC, whole seconds

    QString appID;
    QStringList bundleIDs;
    QString sourcePath;  // the data folder's place
    // The copy on the external disk, where it was when the work began; found again through the volume.
    QString targetPath;
    std::optional<QString> targetRelativePath;
    std::optional<QString> volumeUUID;
    std::optional<QString> volumeName;

    // Migrate: the staging folder on the disk, the set-aside original and the new link beside the source.
    QString stagingPath;
    std::optional<QString> stagingRelativePath;
    QString setAsidePath;
    QString linkPath;
    // Restore: the copy brought back beside the source.
    QString restorePath;

    // The original data folder (migrate), taken before anything changed.
    std::optional<FileIdentity> sourceIdentity;
    // The copy this work made: the staging copy that becomes the target (migrate), or the restore folder.
    std::optional<FileIdentity> copyIdentity;

    bool operator==(const RelocationJournalEntry&) const = default;

    // A new entry (fresh id, started now) for work on `relocation`: the one a migration makes, or the one
    // a rollback ends.
    static RelocationJournalEntry begin(Operation operation, const RelocationRecord& relocation);
    // The relocation this work makes (migrate) or ends (restore).
    RelocationRecord record() const;

    QJsonObject toJson() const;
    // None when the object is not a whole entry of this form.
    static std::optional<RelocationJournalEntry> fromJson(const QJsonObject& object);
    // Whether a stored object is a journal entry rather than a record.
    static bool isEntry(const QJsonObject& object);
};

// A change to the ledger's records made in the same write as a journal step.
struct RecordChange {
    std::optional<RelocationRecord> put;  // replaces every record of its source path
    std::optional<QString> removeSource;  // drops every record of that source path
};

// Where the engine writes its journal; the store's records are the one implementation that lasts.
class RelocationJournal {
public:
    virtual ~RelocationJournal() = default;
    // Adds or replaces the entry (by id), with the records changed in the same write. Nothing changes when
    // it fails; the error is the localised reason.
    virtual std::expected<void, QString> write(const RelocationJournalEntry& entry,
                                               const RecordChange& change = {}) = 0;
    // Drops the entry once its work has nothing left to do.
    virtual std::expected<void, QString> erase(const QString& id) = 0;
};

// The data folders that work of this process is acting on, so that a recovery never undoes work that
// is still running, and two stores never act on one folder at once.
class RelocationWorkClaim {
public:
    // None when the folder is claimed already.
    static std::optional<RelocationWorkClaim> claim(const QString& sourcePath);
    // Whether work of this process holds the folder now.
    static bool isClaimed(const QString& sourcePath);
    const QString& sourcePath() const { return sourcePath_; }

    RelocationWorkClaim(RelocationWorkClaim&& other) noexcept;
    RelocationWorkClaim& operator=(RelocationWorkClaim&&) = delete;
    RelocationWorkClaim(const RelocationWorkClaim&) = delete;
    // Releases the folder.
    ~RelocationWorkClaim();

private:
    explicit RelocationWorkClaim(QString sourcePath) : sourcePath_(std::move(sourcePath)) {}
    QString sourcePath_;
};

QString journalOperationName(RelocationJournalEntry::Operation operation);
QString journalStepName(RelocationJournalEntry::Step step);
QString journalOutcomeName(RelocationJournalEntry::Outcome outcome);

}  // namespace tarnwick
