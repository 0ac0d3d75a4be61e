#pragma once
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace tarnwick {

// One line of the activity log.
struct OperationLogEntry {
    QUuid id;
    QDateTime time;
    QString category;
    QString message;

    // One compact JSON object (no newline): "id" upper-case UUID, "time" seconds since 2001-01-01 UTC.
    QByteArray encoded() const;
    // Nothing when the line is not valid UTF-8 or not such an object.
    static std::optional<OperationLogEntry> decode(QByteArrayView line);

    bool operator==(const OperationLogEntry&) const = default;
};

// The application's activity log: newest first in memory, oldest first in a JSON-lines file that
// keeps the newest `maxEntries`. Lives on the main thread; nothing it does reports a file error
// except clear().
class OperationLog : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    static constexpr qsizetype maxEntries = 2000;
    // The file is read no further back than this from its end, and rewritten from memory once an
    // append finds it this large.
    static constexpr qint64 maxFileBytes = 2 << 20;

    // The log file in the application's data folder.
    explicit OperationLog(QObject* parent = nullptr);
    // The log file "operation-log.jsonl" in `folder` (empty: memory only); `clock` stamps new entries.
    OperationLog(const QString& folder, Clock clock, QObject* parent = nullptr);

    // The process-wide log, created on first use from any thread; it belongs to the main thread.
    static OperationLog& shared();

    const QList<OperationLogEntry>& entries() const { return entries_; }
    // The log file's path; empty for a log in memory only.
    QString fileURL() const { return fileURL_; }

    // Adds an entry now; on the log's own thread only.
    void append(const QString& category, const QString& message);
    // Hands an entry over to the log's thread from any thread; nobody waits for it.
    void post(const QString& category, const QString& message);
    // Forgets every entry and removes the file; a file that cannot be removed is truncated instead.
    // False only when neither worked.
    bool clear();
    // "yyyy-MM-dd HH:mm:ss  [category] message" per entry, newest first, joined by "\n".
    QString exportText() const;

signals:
    void entriesChanged();

private:
    void open(const QString& folder);
    void load();
    void trim();
    void appendToFile(const QByteArray& line);
    void rewrite();

    QString fileURL_;
    Clock clock_;
    QList<OperationLogEntry> entries_;
};

}  // namespace tarnwick
