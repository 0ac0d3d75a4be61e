#include "relocation/RelocationLedger.h"

#include "platform/AppPaths.h"
#include "platform/AtomicWriter.h"
#include "platform/StoredFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>

namespace tarnwick {
namespace {

using State = RelocationRecord::State;

constexpr State kStates[] = {State::pendingVerification, State::stable, State::broken, State::rolledBack};

QString isoText(const QDateTime& when) {
    return when.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + u'Z';
}

// UTC with whole seconds and "Z" only: a fraction or another offset is not this file's form.
std::optional<QDateTime> parseIso(const QString& text) {
    static const QRegularExpression shape(
        QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$"));
    if (!shape.match(text).hasMatch()) return std::nullopt;
    const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(11, 8), QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

std::optional<QString> requiredText(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

// Absent or null: no value. Anything but a string: undecodable.
bool optionalText(const QJsonObject& object, const char* key, std::optional<QString>* out) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) return true;
    if (!value.isString()) return false;
    *out = value.toString();
    return true;
}

std::optional<RelocationRecord> decodeRecord(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    RelocationRecord record;
    const auto appID = requiredText(object, "appID");
    const auto sourcePath = requiredText(object, "sourcePath");
    const auto targetPath = requiredText(object, "targetPath");
    const auto createdAt = requiredText(object, "createdAt");
    const auto state = requiredText(object, "state");
    const QJsonValue bundleIDs = object.value(QLatin1String("bundleIDs"));
    if (!appID || !sourcePath || !targetPath || !createdAt || !state || !bundleIDs.isArray()) return std::nullopt;
    for (const QJsonValue& id : bundleIDs.toArray()) {
        if (!id.isString()) return std::nullopt;
        record.bundleIDs << id.toString();
    }
    const auto when = parseIso(*createdAt);
    if (!when) return std::nullopt;
    bool known = false;
    for (State candidate : kStates) {
        if (RelocationLedger::stateName(candidate) == *state) {
            record.state = candidate;
            known = true;
        }
    }
    if (!known) return std::nullopt;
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

// "<name>.corrupt-<seconds>.json", then "-2", "-3" ... when that name is taken.
bool setAside(const QString& path) {
    const QFileInfo info(path);
    const QString base = info.dir().filePath(info.completeBaseName());
    const qint64 seconds = QDateTime::currentSecsSinceEpoch();
    const QByteArray from = QFile::encodeName(path);
    for (int n = 1; n <= 100; ++n) {
        QString name = base + QStringLiteral(".corrupt-%1").arg(seconds);
        if (n > 1) name += QStringLiteral("-%1").arg(n);
        name += QStringLiteral(".json");
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, QFile::encodeName(name).constData(),
                        RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

}  // namespace

RelocationLedger::RelocationLedger(std::optional<QString> filePath) : explicitPath_(std::move(filePath)) {}

QString RelocationLedger::stateName(State state) {
    switch (state) {
    case State::pendingVerification: return QStringLiteral("pendingVerification");
    case State::stable: return QStringLiteral("stable");
    case State::broken: return QStringLiteral("broken");
    case State::rolledBack: return QStringLiteral("rolledBack");
    }
    return {};
}

QString RelocationLedger::filePath() const {
    if (explicitPath_) return *explicitPath_;
    const auto folder = AppPaths::existingDataFolder();
    return (folder ? *folder : AppPaths::preferredDataFolder()) + u'/' + fileName;
}

QByteArray RelocationLedger::encode(const std::vector<RelocationRecord>& records) {
    if (records.empty()) return QByteArrayLiteral("[]\n");
    QJsonArray array;
    for (const RelocationRecord& r : records) {
        // QJsonObject keeps its keys sorted, which is the order the file is written in.
        QJsonObject object;
        object.insert(QStringLiteral("appID"), r.appID);
        object.insert(QStringLiteral("bundleIDs"), QJsonArray::fromStringList(r.bundleIDs));
        object.insert(QStringLiteral("createdAt"), isoText(r.createdAt));
        object.insert(QStringLiteral("sourcePath"), r.sourcePath);
        object.insert(QStringLiteral("state"), stateName(r.state));
        object.insert(QStringLiteral("targetPath"), r.targetPath);
        if (r.targetRelativePath) object.insert(QStringLiteral("targetRelativePath"), *r.targetRelativePath);
        if (r.volumeName) object.insert(QStringLiteral("volumeName"), *r.volumeName);
        if (r.volumeUUID) object.insert(QStringLiteral("volumeUUID"), *r.volumeUUID);
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

std::optional<std::vector<RelocationRecord>> RelocationLedger::decode(const QByteArray& data) {
    // The JSON reader would quietly replace bad UTF-8; such a file is not one we wrote.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString decoded = utf8.decode(data);
    Q_UNUSED(decoded);
    if (utf8.hasError()) return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
    std::vector<RelocationRecord> records;
    for (const QJsonValue& value : document.array()) {
        auto record = decodeRecord(value);
        if (!record) return std::nullopt;
        records.push_back(std::move(*record));
    }
    return records;
}

RelocationLedger::Check RelocationLedger::inspect(std::vector<RelocationRecord>* records, const QString& path) const {
    // Our own file: a link in its place is refused, not followed.
    const auto data = StoredFile::read(path, maxFileBytes, StoredFile::Links::refuse);
    if (!data && data.error() == StoredFile::ReadError::missing) return Check::absent;
    if (data) {
        if (auto decoded = decode(*data)) {
            if (records) *records = std::move(*decoded);
            return Check::valid;
        }
    }
    return setAside(path) ? Check::setAside : Check::stuck;
}

std::vector<RelocationRecord> RelocationLedger::load() const {
    std::vector<RelocationRecord> records;
    inspect(&records, filePath());
    return records;
}

bool RelocationLedger::save(const std::vector<RelocationRecord>& records) const {
    return write(records).has_value();
}

std::expected<void, RelocationLedger::WriteFailure> RelocationLedger::write(
    const std::vector<RelocationRecord>& records) const {
    using Cause = WriteFailure::Cause;
    QString path;
    if (explicitPath_) {
        if (!AppPaths::privateFolder(QFileInfo(*explicitPath_).absolutePath()))
            return std::unexpected(WriteFailure{Cause::folder, 0});
        path = *explicitPath_;
    } else {
        const auto folder = AppPaths::dataFolder();
        if (!folder) return std::unexpected(WriteFailure{Cause::dataFolder, 0});
        path = *folder + u'/' + fileName;
    }
    // A damaged ledger is kept for inspection: it must be set aside before anything replaces it.
    if (inspect(nullptr, path) == Check::stuck) return std::unexpected(WriteFailure{Cause::damagedFileInTheWay, 0});
    const auto written = AtomicWriter::writeReporting(path, encode(records));
    if (!written) return std::unexpected(WriteFailure{Cause::io, written.error().error});
    return {};
}

}  // namespace tarnwick
