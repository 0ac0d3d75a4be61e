#include "relocation/RelocationLedger.h"

#include "core/LanguageStore.h"
#include "platform/fs/NoReplaceMove.h"
#include "platform/home/AppPaths.h"
#include "platform/data/Format.h"
#include "platform/fs/AtomicWriter.h"
#include "platform/fs/StoredFile.h"
#include "relocation/LedgerFields.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <unordered_map>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace tarnwick {
namespace {

using State = RelocationRecord::State;

constexpr State kStates[] = {State::pendingVerification, State::stable, State::broken, State::rolledBack};

std::optional<QString> requiredText(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<RelocationRecord> decodeRecord(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    RelocationRecord record;
    const auto appID = requiredText(object, "appID");
    const auto sourcePath = requiredText(object, "sourcePath");
    const auto targetPath = requiredText(object, "targetPath");
    const auto createdAt = requiredText(object, "createdAt");
    const auto state = requiredText(object, "state");
    const QJsonValue bundleIDs = object.value(QLatin1String("bundleIDs"));
    if (!appID || !sourcePath || !targetPath || !createdAt || !state || !bundleIDs.isArray())
        return std::nullopt;
    for (const QJsonValue& id : bundleIDs.toArray()) {
        if (!id.isString())
            return std::nullopt;
        record.bundleIDs << id.toString();
    }
    const auto when = parseRelocationDate(*createdAt);
    if (!when)
        return std::nullopt;
    bool known = false;
    for (State candidate : kStates) {
        if (RelocationLedger::stateName(candidate) == *state) {
            record.state = candidate;
            known = true;
        }
    }
    if (!known)
        return std::nullopt;
    if (!optionalText(object, "targetRelativePath", &record.targetRelativePath) ||
        !optionalText(object, "volumeUUID", &record.volumeUUID) ||
        !optionalText(object, "volumeName", &record.volumeName))
        return std::nullopt;
    record.appID = *appID;
    record.sourcePath = *sourcePath;
    record.targetPath = *targetPath;
    record.createdAt = *when;
    return record;
}

QJsonObject encodeRecord(const RelocationRecord& r)
{
    // QJsonObject keeps its keys sorted, which is the order the file is written in.
    QJsonObject object;
    object.insert(QStringLiteral("appID"), r.appID);
    object.insert(QStringLiteral("bundleIDs"), QJsonArray::fromStringList(r.bundleIDs));
    object.insert(QStringLiteral("createdAt"), relocationDateText(r.createdAt));
    object.insert(QStringLiteral("sourcePath"), r.sourcePath);
    object.insert(QStringLiteral("state"), RelocationLedger::stateName(r.state));
    object.insert(QStringLiteral("targetPath"), r.targetPath);
    if (r.targetRelativePath)
        object.insert(QStringLiteral("targetRelativePath"), *r.targetRelativePath);
    if (r.volumeName)
        object.insert(QStringLiteral("volumeName"), *r.volumeName);
    if (r.volumeUUID)
        object.insert(QStringLiteral("volumeUUID"), *r.volumeUUID);
    return object;
}

// "<name>.corrupt-<seconds>.json", then "-2", "-3" ... when that name is taken.
bool setAside(const QString& path)
{
    const QFileInfo info(path);
    const QString base = info.dir().filePath(info.completeBaseName());
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    const QByteArray from = QFile::encodeName(path);
    for (int n = 1; n <= 100; ++n) {
        QString name = base + QStringLiteral(".corrupt-%1").arg(seconds);
        if (n > 1)
            name += QStringLiteral("-%1").arg(n);
        name += QStringLiteral(".json");
        const int error =
            moveWithoutReplacing(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(name).constData());
        if (error == 0)
            return true;
        if (error != EEXIST)
            return false;
    }
    return false;
}

}  // namespace

RelocationLedger::RelocationLedger(std::optional<QString> filePath) : explicitPath_(std::move(filePath)) {}

QString RelocationLedger::stateName(State state)
{
    switch (state) {
    case State::pendingVerification: return QStringLiteral("pendingVerification");
    case State::stable: return QStringLiteral("stable");
    case State::broken: return QStringLiteral("broken");
    case State::rolledBack: return QStringLiteral("rolledBack");
    }
    return {};
}

QString RelocationLedger::filePath() const
{
    if (explicitPath_)
        return *explicitPath_;
    const auto folder = AppPaths::existingDataFolder();
    return (folder ? *folder : AppPaths::preferredDataFolder()) + u'/' + fileName;
}

QByteArray RelocationLedger::encode(const std::vector<RelocationRecord>& records)
{
    return encodeContents(Contents{records, {}, false});
}

QByteArray RelocationLedger::encodeContents(const Contents& contents)
{
    if (contents.records.empty() && contents.journal.empty())
        return QByteArrayLiteral("[]\n");
    QJsonArray array;
    for (const RelocationRecord& r : contents.records)
        array.append(encodeRecord(r));
    // The journal follows the records; its entries are told apart by their "operation".
    for (const RelocationJournalEntry& entry : contents.journal)
        array.append(entry.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

std::optional<RelocationLedger::Contents> RelocationLedger::decodeContents(const QByteArray& data)
{
    // The JSON reader would quietly replace bad UTF-8; such a file is not one we wrote.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString decoded = utf8.decode(data);
    Q_UNUSED(decoded);
    if (utf8.hasError())
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return std::nullopt;
    Contents contents;
    std::unordered_map<QString, std::size_t> recordIndex;
    std::unordered_map<QString, std::size_t> journalIndex;
    for (const QJsonValue& value : document.array()) {
        if (value.isObject() && RelocationJournalEntry::isEntry(value.toObject())) {
            auto entry = RelocationJournalEntry::fromJson(value.toObject());
            if (!entry) {
                contents.repaired = true;
                continue;
            }
            // One entry per work: a later copy of the same id replaces the earlier one.
            const auto [at, fresh] = journalIndex.try_emplace(entry->id, contents.journal.size());
            if (!fresh) {
                contents.journal[at->second] = std::move(*entry);
                contents.repaired = true;
            } else {
                contents.journal.push_back(std::move(*entry));
            }
            continue;
        }
        auto record = decodeRecord(value);
        if (!record) {
            // One bad record does not hide the others, which say where data lies on other disks.
            contents.repaired = true;
            continue;
        }
        // One relocation per source path: the newer record wins, the later one on a tie.
        // Indexed by path: a file of many records must not cost their square.
        const auto [at, fresh] = recordIndex.try_emplace(record->sourcePath, contents.records.size());
        if (fresh) {
            contents.records.push_back(std::move(*record));
            continue;
        }
        RelocationRecord& same = contents.records[at->second];
        if (record->createdAt >= same.createdAt)
            same = std::move(*record);
        contents.repaired = true;
    }
    return contents;
}

RelocationLedger::Check RelocationLedger::inspect(Contents* contents, const QString& path) const
{
    // Our own file: a link in its place is refused, not followed.
    const auto data = StoredFile::read(path, maxFileBytes, StoredFile::Links::refuse);
    if (!data && data.error() == StoredFile::ReadError::missing)
        return Check::absent;
    if (data) {
        if (auto decoded = decodeContents(*data)) {
            const bool repaired = decoded->repaired;
            if (contents)
                *contents = std::move(*decoded);
            if (!repaired)
                return Check::valid;
            // What was used is kept; the file as it was goes aside for inspection.
            if (!setAside(path)) {
                if (contents)
                    contents->repaired = false;
                return Check::stuck;
            }
            return Check::setAside;
        }
    }
    return setAside(path) ? Check::setAside : Check::stuck;
}

std::vector<RelocationRecord> RelocationLedger::load() const
{
    return read().records;
}

RelocationLedger::Contents RelocationLedger::read() const
{
    Contents contents;
    inspect(&contents, filePath());
    return contents;
}

bool RelocationLedger::save(const std::vector<RelocationRecord>& records) const
{
    return write(records).has_value();
}

std::expected<void, RelocationLedger::WriteFailure>
RelocationLedger::write(const std::vector<RelocationRecord>& records) const
{
    return write(Contents{records, {}, false});
}

std::expected<QString, RelocationLedger::WriteFailure> RelocationLedger::writablePath() const
{
    using Cause = WriteFailure::Cause;
    int error = 0;
    if (explicitPath_) {
        if (!AppPaths::privateFolder(QFileInfo(*explicitPath_).absolutePath(), &error))
            return std::unexpected(WriteFailure{Cause::folder, error});
        return *explicitPath_;
    }
    const auto folder = AppPaths::dataFolder(&error);
    if (!folder)
        return std::unexpected(WriteFailure{Cause::dataFolder, error});
    return *folder + u'/' + fileName;
}

QString RelocationLedger::lockPath() const
{
    const QFileInfo info(filePath());
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".lock"));
}

std::expected<LedgerLock, LedgerLock::Failure> RelocationLedger::takeLock() const
{
    const auto writable = writablePath();
    if (!writable)
        return std::unexpected(LedgerLock::Failure{LedgerLock::Problem::system, writable.error().error});
    const QFileInfo lock(QFileInfo(*writable).dir().filePath(QFileInfo(lockPath()).fileName()));
    return LedgerLock::take(lock.absolutePath(), QFile::encodeName(lock.fileName()));
}

bool RelocationLedger::lockHeldElsewhere() const
{
    const QFileInfo lock(lockPath());
    return LedgerLock::heldElsewhere(lock.absolutePath(), QFile::encodeName(lock.fileName()));
}

std::expected<void, RelocationLedger::WriteFailure> RelocationLedger::write(const Contents& contents) const
{
    using Cause = WriteFailure::Cause;
    const auto writable = writablePath();
    if (!writable)
        return std::unexpected(writable.error());
    const QString& path = *writable;
    // A damaged ledger is kept for inspection: it must be set aside before anything replaces it.
    if (inspect(nullptr, path) == Check::stuck)
        return std::unexpected(WriteFailure{Cause::damagedFileInTheWay, 0});
    const auto written = AtomicWriter::writeReporting(path, encodeContents(contents));
    if (!written)
        return std::unexpected(WriteFailure{Cause::io, written.error().error});
    return {};
}

QString RelocationLedger::failureText(const WriteFailure& failure)
{
    using Cause = WriteFailure::Cause;
    const auto text = [](const char* key) { return LanguageStore::shared().bundle().text(QLatin1String(key)); };
    // A folder that is there but on a read-only disk, or not ours to write, says so rather than that it is
    // missing or not private.
    const bool said =
        failure.error == ENOSPC || failure.error == EDQUOT || failure.error == EROFS || failure.error == EACCES;
    switch (failure.cause) {
    case Cause::folder:
        if (!said)
            return text("relocation.ledgerReason.folder");
        break;
    case Cause::dataFolder:
        if (!said)
            return text("relocation.ledgerReason.dataFolder");
        break;
    case Cause::damagedFileInTheWay: return text("relocation.ledgerReason.damagedFile");
    case Cause::io: break;
    }
    switch (failure.error) {
    case ENOSPC:
    case EDQUOT: return text("relocation.ledgerReason.diskFull");
    case EROFS: return text("relocation.ledgerReason.readOnly");
    case EACCES:
    case EPERM: return text("relocation.ledgerReason.noPermission");
    default: return formatLocalized(text("relocation.ledgerReason.other"), {QString::number(failure.error)});
    }
}

}  // namespace tarnwick
