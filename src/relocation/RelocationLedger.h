#pragma once
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <expected>
#include <optional>
#include <vector>

namespace tarnwick {

// One app data folder moved to an external disk; identified by its source path.
struct RelocationRecord {
    enum class State { pendingVerification, stable, broken, rolledBack };

    QString appID;
    QStringList bundleIDs;
    QString sourcePath;
    QString targetPath;
    std::optional<QString> targetRelativePath;
    std::optional<QString> volumeUUID;
    std::optional<QString> volumeName;
    QDateTime createdAt;  // UTC, whole seconds
    State state = State::pendingVerification;

    bool operator==(const RelocationRecord&) const = default;
};

// The file "relocation-ledger.json": reads and writes the whole list of records.
class RelocationLedger final {
public:
    inline static const QString fileName = QStringLiteral("relocation-ledger.json");
    // Stored files larger than this are not ours to trust.
    static constexpr qint64 maxFileBytes = 16LL * 1024 * 1024;

    // No path: the file in the application's data folder. A given path keeps its own folder.
    explicit RelocationLedger(std::optional<QString> filePath = std::nullopt);

    // The records; empty when there is no file. A file that cannot be read or decoded is set aside as
    // "relocation-ledger.corrupt-<unix seconds>.json" beside it (never over an existing file) and the result
    // is empty. Creates nothing.
    std::vector<RelocationRecord> load() const;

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

    // The ledger's path now: where load reads and save writes.
    QString filePath() const;

    static QByteArray encode(const std::vector<RelocationRecord>& records);
    static std::optional<std::vector<RelocationRecord>> decode(const QByteArray& data);
    static QString stateName(RelocationRecord::State state);

private:
    enum class Check { absent, valid, setAside, stuck };
    // Reads the file; a bad one is moved aside.
    Check inspect(std::vector<RelocationRecord>* records, const QString& path) const;
    std::optional<QString> explicitPath_;
};

}  // namespace tarnwick
