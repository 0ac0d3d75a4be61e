/*
 * Keeps scans, disk snapshots and cleanup events in memory and in one JSON file that is rewritten
 * whole on each change. The constructor loads the file; if its content is unusable, the status
 * becomes needsReset and the record methods refuse to write until reset or clearAll succeeds. A
 * record method appends to a copy of its list, and persist trims all three, writes them and only
 * then publishes them to the members. Setters emit their own signal when a value differs and mark
 * the store dirty, and announce turns that mark into a single changed().
 */
#include "history/HistoryStore.h"

#include "core/OperationLog.h"
#include "history/HistoryJson.h"
#include "platform/fs/NoReplaceMove.h"
#include "platform/home/AppPaths.h"
#include "platform/fs/AtomicWriter.h"
#include "platform/home/Defaults.h"
#include "platform/fs/FdIo.h"
#include "platform/fs/StoredFile.h"
#include "scan/DiskSpace.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

const QString logCategory = QStringLiteral("history");
const QString backupPrefix = QStringLiteral("history-backup-");

bool entryExists(const QString& path)
{
    // lstat looks at the entry itself, so a link whose target is gone still exists here and can be
    // moved or deleted.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool isDirectory(const QString& path)
{
    // A link to a folder is not a folder by this test.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

template <typename T>
bool idsUnique(const QList<T>& records)
{
    QSet<QUuid> seen;
    for (const T& r : records) {
        if (seen.contains(r.id))
            return false;
        seen.insert(r.id);
    }
    return true;
}

// Retention, date order and cap of one list, as every write applies them.
template <typename T, typename DateOf>
QList<T> kept(QList<T> records, const QDateTime& cutOff, qsizetype cap, DateOf dateOf)
{
    // A record dated exactly at the cut-off stays.
    records.removeIf([&](const T& r) { return dateOf(r) < cutOff; });
    std::stable_sort(records.begin(), records.end(), [&](const T& a, const T& b) { return dateOf(a) < dateOf(b); });
    // After the sort the oldest records are in front, so with 5 records and a cap of 3 the two
    // oldest go.
    if (records.size() > cap)
        records.remove(0, records.size() - cap);
    return records;
}

// Names of the folder's entries that are not folders; none when the folder cannot be listed.
std::optional<QList<QByteArray>> listEntryNames(const QString& folder)
{
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return std::nullopt;
    QList<QByteArray> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared beforehand.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        names.append(name);
        errno = 0;
    }
    // Read before closedir, which may set errno itself. A listing that broke off is reported as
    // none, so that clearAll does not take a partial list for a full one.
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed)
        return std::nullopt;
    return names;
}

std::optional<HistoryDiskReading> homeVolumeReading()
{
    const auto snapshot = DiskSpace::snapshot(AppPaths::homeFolder());
    if (!snapshot)
        return std::nullopt;
    return HistoryDiskReading{snapshot->availableBytes, snapshot->importantUsageBytes, snapshot->totalBytes};
}

}  // namespace

HistoryStore::HistoryStore(QObject* parent) : HistoryStore(defaultFilePath(), Options{}, parent) {}

// Options left empty fall back to the UTC clock, the system time zone, the home volume's reading
// and the shared log.
HistoryStore::HistoryStore(const QString& filePath, Options options, QObject* parent)
    : QObject(parent), filePath_(filePath),
      now_(options.now ? std::move(options.now) : Clock([] { return QDateTime::currentDateTimeUtc(); })),
      calendar_(options.calendar.value_or(QTimeZone::systemTimeZone())), diskReading_(std::move(options.diskReading)),
      log_(options.log ? std::move(options.log) : LogSink([](const QString& category, const QString& message) {
          OperationLog::shared().append(category, message);
      }))
{
    // The members are complete before load runs. Signals it emits here reach nobody, because no
    // receiver can be connected yet, so a caller has to read the status after construction.
    if (!diskReading_)
        diskReading_ = [] { return homeVolumeReading(); };
    load();
}

QString HistoryStore::defaultFilePath()
{
    return AppPaths::preferredDataFolder() + QStringLiteral("/history.json");
}

bool HistoryStore::dailyDiskSnapshotEnabled(const Defaults& defaults)
{
    return defaults.boolValue(dailyDiskSnapshotEnabledKey);
}

bool HistoryStore::isValid(const ScanSample& sample)
{
    if (sample.items.isEmpty())
        return false;
    if (sample.observedBytes < 0)
        return false;
    QSet<QString> ids;
    for (const HistoryItemMeasurement& m : sample.items) {
        if (ids.contains(m.itemID))
            return false;
        ids.insert(m.itemID);
    }
    for (const HistoryItemMeasurement& m : sample.items)
        if (m.observedBytes < 0)
            return false;
    // Items of 300 and 200 bytes require an observed total of exactly 500. The addition is
    // checked, so a sum beyond 64 bits rejects the sample instead of wrapping into a false match.
    qint64 sum = 0;
    for (const HistoryItemMeasurement& m : sample.items)
        if (__builtin_add_overflow(sum, m.observedBytes, &sum))
            return false;
    return sum == sample.observedBytes;
}

void HistoryStore::load()
{
    // A link to nothing is no file: the first write puts a real one in its place.
    struct stat st {};
    if (::stat(QFile::encodeName(filePath_).constData(), &st) != 0)
        return;
    const auto unusable = [this] { setStatus(StorageStatus::needsReset); };

    // Anything but a regular file of sane size (a link, FIFO, device, folder) is unusable, and is only
    // ever looked at through the one descriptor.
    const auto read = StoredFile::read(filePath_, maxFileBytes, StoredFile::Links::refuse);
    if (!read)
        return unusable();
    const QByteArray& data = *read;

    // The version is settled first, so a file of another schema is never decoded by the current
    // rules. It stays on disk untouched, with the store in needsReset.
    const auto version = HistoryJson::decodeSchemaProbe(data);
    if (!version || *version != HistoryJson::schemaVersion)
        return unusable();
    auto payload = HistoryJson::decodePayload(data);
    if (!payload)
        return unusable();
    // One bad record rejects the whole file. The members are assigned only after the last check,
    // so no partial history is ever loaded.
    if (!std::all_of(payload->scans.cbegin(), payload->scans.cend(), &HistoryStore::isValid))
        return unusable();
    if (!idsUnique(payload->scans) || !idsUnique(payload->dailyDiskSnapshots) || !idsUnique(payload->cleanupEvents))
        return unusable();

    // As the file has them: retention, order and caps apply from the next write on.
    scans_ = std::move(payload->scans);
    snapshots_ = std::move(payload->dailyDiskSnapshots);
    events_ = std::move(payload->cleanupEvents);
}

bool HistoryStore::persist(QList<ScanSample> scans, QList<DiskSnapshot> snapshots, QList<CleanupEvent> events)
{
    // The interval is in seconds and addMSecs takes milliseconds: 86400 becomes 86,400,000, one
    // day back.
    const QDateTime cutOff = now_().addMSecs(-qint64(retentionInterval_ * 1000));
    HistoryJson::Payload payload;
    // New records pass through the same trimming as old ones, and each write trims all three
    // lists, not just the one that grew.
    payload.scans = kept(std::move(scans), cutOff, maxScans, [](const ScanSample& s) { return s.finishedAt; });
    payload.dailyDiskSnapshots =
        kept(std::move(snapshots), cutOff, maxSnapshots, [](const DiskSnapshot& s) { return s.capturedAt; });
    payload.cleanupEvents =
        kept(std::move(events), cutOff, maxEvents, [](const CleanupEvent& e) { return e.finishedAt; });

    // Encoding has to come before publishing, which moves the lists out of the payload.
    const QByteArray data = HistoryJson::encodePayload(payload);
    // The folder is made private before anything is written into it; the file is 0600 from its creation.
    if (!AppPaths::privateFolder(QFileInfo(filePath_).absolutePath()) || !AtomicWriter::write(filePath_, data)) {
        // The members still hold the previous lists, so memory keeps matching the last successful
        // load or write.
        fail(QStringLiteral("history.write.failed"));
        announce();
        return false;
    }
    // Each publish may emit at once, so a receiver of scansChanged can still see the old snapshots
    // and events. The changed() signal comes after all three are in place.
    publishScans(std::move(payload.scans));
    publishSnapshots(std::move(payload.dailyDiskSnapshots));
    publishEvents(std::move(payload.cleanupEvents));
    setLastWriteFailed(false);
    announce();
    return true;
}

std::optional<QUuid> HistoryStore::recordScan(const ScanSample& sample)
{
    // Refusing here keeps the unusable file from being overwritten before the user resets it.
    if (status_ == StorageStatus::needsReset)
        return std::nullopt;
    if (!isValid(sample))
        return std::nullopt;
    // The change is made on a copy; the member is replaced only once persist has written the file.
    QList<ScanSample> scans = scans_;
    scans.append(sample);
    if (!persist(std::move(scans), snapshots_, events_))
        return std::nullopt;
    return sample.id;
}

bool HistoryStore::recordCleanup(const CleanupEvent& event)
{
    if (status_ == StorageStatus::needsReset)
        return false;
    QList<CleanupEvent> events = events_;
    events.append(event);
    return persist(scans_, snapshots_, std::move(events));
}

bool HistoryStore::recordDailyDiskSnapshot(bool enabled, const QDateTime& now)
{
    if (!enabled || status_ == StorageStatus::needsReset)
        return false;
    // Days are counted in the store's time zone. In a zone five hours behind UTC, 23:30 UTC and
    // 00:30 UTC the next day are 18:30 and 19:30 of one day, so the second records nothing.
    const QDate today = now.toTimeZone(calendar_).date();
    for (const DiskSnapshot& s : snapshots_)
        if (s.capturedAt.toTimeZone(calendar_).date() == today)
            return false;
    // The disk is measured only when a snapshot is due. A failed reading returns false without
    // setting the failure flag or writing to the log.
    const std::optional<HistoryDiskReading> reading = diskReading_();
    if (!reading)
        return false;
    QList<DiskSnapshot> snapshots = snapshots_;
    snapshots.append({QUuid::createUuid(), now, *reading});
    return persist(scans_, std::move(snapshots), events_);
}

bool HistoryStore::reset()
{
    // With nothing on disk only the memory and the status need clearing.
    if (!entryExists(filePath_)) {
        resetToEmpty();
        announce();
        return true;
    }
    // The unusable entry, whatever it is, is kept for the user; a usable file is deleted.
    if (status_ == StorageStatus::needsReset ? !setAside() : ::unlink(QFile::encodeName(filePath_).constData()) != 0) {
        // Lists and status stay as they were, so a store in needsReset goes on refusing records.
        fail(QStringLiteral("history.reset.failed"));
        announce();
        return false;
    }
    resetToEmpty();
    announce();
    return true;
}

bool HistoryStore::clearAll()
{
    const QString folder = QFileInfo(filePath_).absolutePath();
    const auto failed = [this] {
        fail(QStringLiteral("history.clear.failed"));
        announce();
        return false;
    };
    // A missing folder holds no backups, so the call carries on and still empties the lists.
    if (isDirectory(folder)) {
        const auto names = listEntryNames(folder);
        if (!names)
            return failed();
        QList<QByteArray> backups;
        // Takes what setAside creates: "history-backup-X.json" matches, while another suffix or a
        // subfolder of that name is left alone. The raw name is kept for unlink, so the path does
        // not depend on decoding and encoding it again.
        for (const QByteArray& name : *names) {
            const QString text = QFile::decodeName(name);
            if (text.startsWith(backupPrefix) && QFileInfo(text).suffix() == u"json" &&
                !isDirectory(folder + u'/' + text))
                backups.append(name);
        }
        std::sort(backups.begin(), backups.end());
        // The first failure stops the run. Backups deleted so far stay deleted, but the history
        // file goes last and is still there, as are the lists, and another call takes up the rest.
        for (const QByteArray& name : backups)
            if (::unlink((QFile::encodeName(folder) + '/' + name).constData()) != 0)
                return failed();
    }
    if (entryExists(filePath_) && ::unlink(QFile::encodeName(filePath_).constData()) != 0)
        return failed();
    resetToEmpty();
    announce();
    return true;
}

// Moves the entry at the file's place to a fresh backup name (never replacing one). Only a regular file
// is then made 0600, through its own descriptor; a link's target or a folder keeps its mode.
bool HistoryStore::setAside()
{
    const QByteArray current = QFile::encodeName(filePath_);
    // The backup stays in the same folder, and its prefix and suffix are the ones clearAll looks
    // for, so the two must change together.
    const QString backup = QFileInfo(filePath_).absolutePath() + u'/' + backupPrefix +
                           QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".json");
    const QByteArray target = QFile::encodeName(backup);
    if (moveWithoutReplacing(AT_FDCWD, current.constData(), AT_FDCWD, target.constData()) != 0)
        return false;
    FdIo::setRegularFileMode(backup, 0600);  // a failure here does not undo the move
    return true;
}

// Callers first remove or move the file, then call this, then announce. Setting the status to
// ready is what lets the record methods write again.
void HistoryStore::resetToEmpty()
{
    publishScans({});
    publishSnapshots({});
    publishEvents({});
    setStatus(StorageStatus::ready);
    setLastWriteFailed(false);
}

void HistoryStore::fail(const QString& logLine)
{
    // Only marks and logs the failure; the caller still has to call announce.
    setLastWriteFailed(true);
    log_(logCategory, logLine);
}

void HistoryStore::publishScans(QList<ScanSample> scans)
{
    // An equal list emits nothing. Otherwise the member is replaced before the signal, so a
    // receiver that reads the store back gets the new value.
    if (scans == scans_)
        return;
    scans_ = std::move(scans);
    dirty_ = true;
    emit scansChanged();
}

void HistoryStore::publishSnapshots(QList<DiskSnapshot> snapshots)
{
    if (snapshots == snapshots_)
        return;
    snapshots_ = std::move(snapshots);
    dirty_ = true;
    emit dailyDiskSnapshotsChanged();
}

void HistoryStore::publishEvents(QList<CleanupEvent> events)
{
    if (events == events_)
        return;
    events_ = std::move(events);
    dirty_ = true;
    emit cleanupEventsChanged();
}

void HistoryStore::setStatus(StorageStatus status)
{
    if (status == status_)
        return;
    status_ = status;
    dirty_ = true;
    emit storageStatusChanged();
}

void HistoryStore::setLastWriteFailed(bool failed)
{
    if (failed == lastWriteFailed_)
        return;
    lastWriteFailed_ = failed;
    dirty_ = true;
    emit lastWriteFailedChanged();
}

void HistoryStore::announce()
{
    // The mark is cleared before the signal goes out. If a receiver changes the store again from
    // within it, that change sets the mark anew and gets its own changed().
    if (!std::exchange(dirty_, false))
        return;
    emit changed();
}

}  // namespace tarnwick
