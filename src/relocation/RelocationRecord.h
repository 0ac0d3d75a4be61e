#pragma once
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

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

// The ledger's form of a moment: UTC with whole seconds, "yyyy-MM-ddTHH:mm:ssZ".
QString relocationDateText(const QDateTime& when);
// Only that form; a fraction or another offset is none.
std::optional<QDateTime> parseRelocationDate(const QString& text);
// Now, cut to whole seconds.
QDateTime relocationNow();

}  // namespace tarnwick
