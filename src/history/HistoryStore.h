#pragma once
#include "history/CleanupEvent.h"
#include "history/DiskSnapshot.h"
#include "history/HistoryQueries.h"
#include "history/ScanSample.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimeZone>
#include <QUuid>

#include <functional>
#include <optional>

namespace tarnwick {

class Defaults;

// The history of scans, daily disk readings and cleanups, kept in "history.json". The file is read once at
// creation and rewritten whole after every change, so a record is in memory only once it is on disk. Lives on
// the GUI thread; views follow the change signals.
class HistoryStore : public QObject {
    Q_OBJECT
public:
    enum class StorageStatus { ready, needsReset };
    Q_ENUM(StorageStatus)

    using Clock = std::function<QDateTime()>;
    // The home volume's figures now; none when they cannot be read.
    using DiskReadingSource = std::function<std::optional<HistoryDiskReading>()>;
    using LogSink = std::function<void(const QString& category, const QString& message)>;

    struct Options {
        Clock now;                          // default: the current time
        std::optional<QTimeZone> calendar;  // the days of the once-a-day rule; default: the system time zone
        DiskReadingSource diskReading;      // default: the volume that holds the home folder
        LogSink log;                        // default: the shared operation log
    };

    static constexpr double defaultRetentionInterval = 15552000;  // 180 days, in seconds
    static constexpr qsizetype maxScans = 200;
    static constexpr qsizetype maxSnapshots = 400;
    static constexpr qsizetype maxEvents = 200;
    // Far above what the caps produce; a larger file is unreadable.
    static constexpr qint64 maxFileBytes = 64 * 1024 * 1024;
    static inline const QString dailyDiskSnapshotEnabledKey = QStringLiteral("history.dailyDiskSnapshotEnabled");

    // "history.json" in the application's data folder (nothing is created until the first write).
    explicit HistoryStore(QObject* parent = nullptr);
    HistoryStore(const QString& filePath, Options options, QObject* parent = nullptr);

    // "history.json" in the application's data folder.
    static QString defaultFilePath();
    // The setting behind the daily reading; absent counts as off.
    static bool dailyDiskSnapshotEnabled(const Defaults& defaults);

    const QList<ScanSample>& scans() const { return scans_; }
    const QList<DiskSnapshot>& dailyDiskSnapshots() const { return snapshots_; }
    const QList<CleanupEvent>& cleanupEvents() const { return events_; }
    StorageStatus storageStatus() const { return status_; }
    bool lastWriteFailed() const { return lastWriteFailed_; }
    const QString& filePath() const { return filePath_; }
    double retentionInterval() const { return retentionInterval_; }

    // A sample worth keeping: has items, no negative figure, unique item ids, items adding up to the total.
    static bool isValid(const ScanSample& sample);

    // The sample's id once stored; none while a reset is needed, for an invalid sample or when writing failed.
    std::optional<QUuid> recordScan(const ScanSample& sample);
    // Appends and writes the event; false while a reset is needed or when writing failed.
    bool recordCleanup(const CleanupEvent& event);
    // Takes at most one reading per calendar day; true when one was stored.
    bool recordDailyDiskSnapshot(bool enabled, const QDateTime& now);
    // Sets an unusable file aside as "history-backup-<UUID>.json" (a usable one is deleted) and starts empty.
    bool reset();
    // Deletes the backups and the history file and starts empty.
    bool clearAll();

    // The HistoryQueries over the lists held now.
    QList<ScanSample> comparableSeries() const { return HistoryQueries::comparableSeries(scans_); }
    bool latestScanIsIncomplete() const { return HistoryQueries::latestScanIsIncomplete(scans_); }
    HistoryComparisonState comparisonState() const { return HistoryQueries::comparisonState(scans_); }
    HistoryOverview overview() const { return HistoryQueries::overview(scans_, events_); }
    QList<HistoryTopChange> allChanges() const { return HistoryQueries::allChanges(scans_); }
    QList<HistoryTopChange> topChanges() const { return HistoryQueries::topChanges(scans_); }
    qint64 cleanableBytes() const { return HistoryQueries::cleanableBytes(scans_, events_); }

signals:
    void scansChanged();
    void dailyDiskSnapshotsChanged();
    void cleanupEventsChanged();
    void storageStatusChanged();
    void lastWriteFailedChanged();
    // Once after any operation that changed something above.
    void changed();

private:
    void load();
    bool persist(QList<ScanSample> scans, QList<DiskSnapshot> snapshots, QList<CleanupEvent> events);
    void resetToEmpty();
    void fail(const QString& logLine);
    bool setAside();

    void publishScans(QList<ScanSample> scans);
    void publishSnapshots(QList<DiskSnapshot> snapshots);
    void publishEvents(QList<CleanupEvent> events);
    void setStatus(StorageStatus status);
    void setLastWriteFailed(bool failed);
    void announce();

    QString filePath_;
    Clock now_;
    QTimeZone calendar_;
    DiskReadingSource diskReading_;
    LogSink log_;
    double retentionInterval_ = defaultRetentionInterval;

    QList<ScanSample> scans_;
    QList<DiskSnapshot> snapshots_;
    QList<CleanupEvent> events_;
    StorageStatus status_ = StorageStatus::ready;
    bool lastWriteFailed_ = false;
    bool dirty_ = false;
};

}  // namespace tarnwick
