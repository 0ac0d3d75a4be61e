#include "history/HistoryJson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace tarnwick {

namespace {

// One table per enumeration: the raw texts are the stored form, so both directions read the same list.
template <typename Enum, size_t N>
using RawTable = std::array<std::pair<Enum, const char16_t*>, N>;

constexpr RawTable<ScanIssueReason, 3> issueTexts{{{ScanIssueReason::timedOut, u"timedOut"},
                                                   {ScanIssueReason::readOrAccessFailed, u"readOrAccessFailed"},
                                                   {ScanIssueReason::missingResult, u"missingResult"}}};
constexpr RawTable<CleanupTrigger, 3> triggerTexts{{{CleanupTrigger::single, u"single"},
                                                    {CleanupTrigger::bulk, u"bulk"},
                                                    {CleanupTrigger::emptyTrash, u"emptyTrash"}}};

template <typename Enum, size_t N>
QString textOf(const RawTable<Enum, N>& table, Enum value)
{
    for (const auto& [e, text] : table)
        if (e == value)
            return QString::fromUtf16(text);
    return {};
}

template <typename Enum, size_t N>
std::optional<Enum> valueOf(const RawTable<Enum, N>& table, const QString& text)
{
    for (const auto& [e, raw] : table)
        if (text == QStringView(raw))
            return e;
    return std::nullopt;
}

}  // namespace

QString rawText(ScanIssueReason reason)
{
    return textOf(issueTexts, reason);
}
std::optional<ScanIssueReason> scanIssueReasonFromRaw(const QString& text)
{
    return valueOf(issueTexts, text);
}
QString rawText(CleanupTrigger trigger)
{
    return textOf(triggerTexts, trigger);
}
std::optional<CleanupTrigger> cleanupTriggerFromRaw(const QString& text)
{
    return valueOf(triggerTexts, text);
}

bool ScanSample::isComplete() const
{
    return std::all_of(items.cbegin(), items.cend(),
                       [](const HistoryItemMeasurement& m) { return m.issues.isEmpty(); });
}

namespace HistoryJson {
namespace {

// Milliseconds beyond this cannot be held by a date; a file holding one is unreadable.
constexpr double maxAbsMilliseconds = 8.64e15;

QJsonValue uuidValue(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}
QJsonValue dateValue(const QDateTime& date)
{
    return QJsonValue(qint64(date.toMSecsSinceEpoch()));
}

QJsonObject encodeReading(const HistoryDiskReading& reading)
{
    QJsonObject o;
    o.insert(u"availableBytes", QJsonValue(reading.availableBytes));
    o.insert(u"importantUsageBytes", QJsonValue(reading.importantUsageBytes));
    o.insert(u"totalBytes", QJsonValue(reading.totalBytes));
    return o;
}

using Kind = DecodeError::Kind;

// Reads one object's fields; the first problem is kept with its key path and later reads are skipped.
class Reader {
public:
    Reader(const QJsonValue& value, QString path) : path_(std::move(path))
    {
        if (!value.isObject())
            fail(path_, Kind::wrongType, QStringLiteral("expected an object"));
        else
            object_ = value.toObject();
    }

    bool ok() const { return !error_; }
    const DecodeError& error() const { return *error_; }
    void fail(const QString& where, Kind kind, const QString& what)
    {
        if (!error_)
            error_ = DecodeError{kind, where, what};
    }
    QString at(const QString& key) const { return path_ + u'.' + key; }

    // Absent for a missing key or null.
    std::optional<QJsonValue> optional(const QString& key)
    {
        const QJsonValue v = object_.value(key);
        if (v.isUndefined() || v.isNull())
            return std::nullopt;
        return v;
    }
    QJsonValue required(const QString& key)
    {
        auto v = optional(key);
        if (!v) {
            fail(at(key), Kind::missing, QStringLiteral("missing"));
            return {};
        }
        return *v;
    }

    QString text(const QString& key) { return toText(required(key), at(key)); }
    qint64 integer(const QString& key) { return toInteger(required(key), at(key)); }
    QDateTime date(const QString& key) { return toDate(required(key), at(key)); }
    QUuid uuid(const QString& key) { return toUuid(required(key), at(key)); }
    QJsonArray array(const QString& key)
    {
        const QJsonValue v = required(key);
        if (ok() && !v.isArray())
            fail(at(key), Kind::wrongType, QStringLiteral("expected an array"));
        return v.toArray();
    }
    std::optional<qint64> optionalInteger(const QString& key)
    {
        auto v = optional(key);
        if (!v)
            return std::nullopt;
        return toInteger(*v, at(key));
    }

    QString toText(const QJsonValue& v, const QString& where)
    {
        if (ok() && !v.isString())
            fail(where, Kind::wrongType, QStringLiteral("expected a string"));
        return v.toString();
    }
    qint64 toInteger(const QJsonValue& v, const QString& where)
    {
        if (!ok())
            return 0;
        // toInteger gives its default for anything that is not a whole number in range.
        if (!v.isDouble() || v.toInteger(0) != v.toInteger(1)) {
            fail(where, Kind::wrongType, QStringLiteral("expected a 64-bit integer"));
            return 0;
        }
        return v.toInteger();
    }
    QDateTime toDate(const QJsonValue& v, const QString& where)
    {
        if (!ok())
            return {};
        const double ms = v.toDouble();
        if (!v.isDouble() || !std::isfinite(ms) || std::fabs(ms) > maxAbsMilliseconds) {
            fail(where, Kind::wrongType, QStringLiteral("expected milliseconds since 1970"));
            return {};
        }
        // An integer is taken exactly; a fraction is rounded to the millisecond a date holds.
        const qint64 whole = v.toInteger(0) == v.toInteger(1) ? v.toInteger() : std::llround(ms);
        return QDateTime::fromMSecsSinceEpoch(whole, Qt::UTC);
    }
    QUuid toUuid(const QJsonValue& v, const QString& where)
    {
        const QString s = toText(v, where);
        if (!ok())
            return {};
        if (!isUuidText(s)) {
            fail(where, Kind::badValue, QStringLiteral("expected a UUID"));
            return {};
        }
        return QUuid::fromString(s);
    }

    std::optional<HistoryDiskReading> reading(const QJsonValue& v, const QString& where)
    {
        if (!ok())
            return std::nullopt;
        Reader r(v, where);
        HistoryDiskReading out;
        out.availableBytes = r.integer(QStringLiteral("availableBytes"));
        out.importantUsageBytes = r.integer(QStringLiteral("importantUsageBytes"));
        out.totalBytes = r.integer(QStringLiteral("totalBytes"));
        adopt(r);
        if (!r.ok())
            return std::nullopt;
        return out;
    }
    HistoryDiskReading requiredReading(const QString& key)
    {
        const QJsonValue v = required(key);
        return reading(v, at(key)).value_or(HistoryDiskReading{});
    }
    std::optional<HistoryDiskReading> optionalReading(const QString& key)
    {
        auto v = optional(key);
        if (!v)
            return std::nullopt;
        return reading(*v, at(key));
    }

    void adopt(const Reader& inner)
    {
        if (!inner.ok() && ok())
            error_ = inner.error_;
    }

private:
    static bool isUuidText(const QString& s)
    {
        if (s.size() != 36)
            return false;
        for (int i = 0; i < 36; ++i) {
            const QChar c = s.at(i);
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                if (c != u'-')
                    return false;
            } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
                return false;
            }
        }
        return true;
    }

    QString path_;
    QJsonObject object_;
    std::optional<DecodeError> error_;
};

template <typename T>
std::expected<T, DecodeError> finish(const Reader& r, T value)
{
    if (!r.ok())
        return std::unexpected(r.error());
    return value;
}

std::expected<ScanSample, DecodeError> decodeScanSampleAt(const QJsonValue& value, const QString& path)
{
    Reader r(value, path);
    ScanSample s;
    s.id = r.uuid(QStringLiteral("id"));
    s.finishedAt = r.date(QStringLiteral("finishedAt"));
    s.observedBytes = r.integer(QStringLiteral("observedBytes"));
    const QJsonArray items = r.array(QStringLiteral("items"));
    for (qsizetype i = 0; r.ok() && i < items.size(); ++i) {
        Reader m(items.at(i), r.at(QStringLiteral("items[%1]").arg(i)));
        HistoryItemMeasurement item;
        item.itemID = m.text(QStringLiteral("itemID"));
        item.displayName = m.text(QStringLiteral("displayName"));
        item.observedBytes = m.integer(QStringLiteral("observedBytes"));
        const QJsonArray issues = m.array(QStringLiteral("issues"));
        for (qsizetype j = 0; m.ok() && j < issues.size(); ++j) {
            const QString where = m.at(QStringLiteral("issues[%1]").arg(j));
            const auto reason = scanIssueReasonFromRaw(m.toText(issues.at(j), where));
            if (!m.ok())
                break;
            if (!reason)
                m.fail(where, Kind::badValue, QStringLiteral("unknown issue"));
            else
                item.issues.append(*reason);
        }
        r.adopt(m);
        s.items.append(std::move(item));
    }
    if (r.ok()) {
        const QString at = r.at(QStringLiteral("signature"));
        Reader sig(r.required(QStringLiteral("signature")), at);
        if (r.ok()) {
            s.signature.scopeHash = sig.text(QStringLiteral("scopeHash"));
            s.signature.semanticsHash = sig.text(QStringLiteral("semanticsHash"));
            s.signature.environmentHash = sig.text(QStringLiteral("environmentHash"));
            r.adopt(sig);
        }
    }
    s.rulesVersion = r.text(QStringLiteral("rulesVersion"));
    s.disk = r.optionalReading(QStringLiteral("disk"));
    return finish(r, std::move(s));
}

std::expected<DiskSnapshot, DecodeError> decodeDiskSnapshotAt(const QJsonValue& value, const QString& path)
{
    Reader r(value, path);
    DiskSnapshot s;
    s.id = r.uuid(QStringLiteral("id"));
    s.capturedAt = r.date(QStringLiteral("capturedAt"));
    s.reading = r.requiredReading(QStringLiteral("reading"));
    return finish(r, std::move(s));
}

std::expected<CleanupEvent, DecodeError> decodeCleanupEventAt(const QJsonValue& value, const QString& path)
{
    Reader r(value, path);
    CleanupEvent e;
    e.id = r.uuid(QStringLiteral("id"));
    e.finishedAt = r.date(QStringLiteral("finishedAt"));
    if (auto v = r.optional(QStringLiteral("sourceScanID")))
        e.sourceScanID = r.toUuid(*v, r.at(QStringLiteral("sourceScanID")));
    const QString trigger = r.text(QStringLiteral("trigger"));
    if (r.ok()) {
        if (auto t = cleanupTriggerFromRaw(trigger))
            e.trigger = *t;
        else
            r.fail(r.at(QStringLiteral("trigger")), Kind::badValue, QStringLiteral("unknown trigger"));
    }
    e.processedBytes = r.integer(QStringLiteral("processedBytes"));
    e.succeededCount = r.integer(QStringLiteral("succeededCount"));
    e.failedCount = r.integer(QStringLiteral("failedCount"));
    e.movedToTrashBytes = r.optionalInteger(QStringLiteral("movedToTrashBytes"));
    e.permanentlyDeletedBytes = r.optionalInteger(QStringLiteral("permanentlyDeletedBytes"));
    if (auto v = r.optional(QStringLiteral("successfulItemIDs"))) {
        const QString where = r.at(QStringLiteral("successfulItemIDs"));
        if (!v->isArray()) {
            r.fail(where, Kind::wrongType, QStringLiteral("expected an array"));
        } else {
            QStringList ids;
            const QJsonArray list = v->toArray();
            for (qsizetype i = 0; r.ok() && i < list.size(); ++i)
                ids.append(r.toText(list.at(i), where + QStringLiteral("[%1]").arg(i)));
            e.successfulItemIDs = std::move(ids);
        }
    }
    e.volumeBefore = r.optionalReading(QStringLiteral("volumeBefore"));
    e.volumeAfter = r.optionalReading(QStringLiteral("volumeAfter"));
    return finish(r, std::move(e));
}

template <typename T, typename Decode>
std::expected<QList<T>, DecodeError> decodeList(const QJsonValue& value, const QString& key, Decode decode)
{
    if (!value.isArray())
        return std::unexpected(DecodeError{Kind::wrongType, key, QStringLiteral("expected an array")});
    const QJsonArray array = value.toArray();
    QList<T> out;
    out.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        auto record = decode(array.at(i), key + QStringLiteral("[%1]").arg(i));
        if (!record)
            return std::unexpected(record.error());
        out.append(std::move(*record));
    }
    return out;
}

// Qt's parser also takes texts that are not JSON (raw control characters in strings, unknown escapes, lone
// surrogates, numbers such as ".5" or "1."). A history file like that is damaged and must not be loaded and
// rewritten, so the grammar is checked first; UTF-8 validity is left to Qt, which checks it.
class StrictSyntax {
public:
    explicit StrictSyntax(const QByteArray& text) : p_(text.constData()), end_(text.constData() + text.size()) {}

    bool check()
    {
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
            p_ += 3;  // a byte-order mark, as Qt allows
        skipSpace();
        if (!value(0))
            return false;
        skipSpace();
        return p_ == end_;
    }

private:
    static constexpr int maxDepth = 1024;

    bool at(char c) const { return p_ < end_ && *p_ == c; }
    void skipSpace()
    {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }
    bool word(const char* w)
    {
        const size_t n = std::strlen(w);
        if (size_t(end_ - p_) < n || std::memcmp(p_, w, n) != 0)
            return false;
        p_ += n;
        return true;
    }
    bool value(int depth)
    {
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '{': return container(depth, '}', true);
        case '[': return container(depth, ']', false);
        case '"': return string();
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number();
        }
    }
    bool container(int depth, char close, bool isObject)
    {
        if (depth >= maxDepth)
            return false;
        ++p_;
        skipSpace();
        if (at(close))
            return ++p_, true;
        for (;;) {
            if (isObject) {
                if (!at('"') || !string())
                    return false;
                skipSpace();
                if (!at(':'))
                    return false;
                ++p_;
                skipSpace();
            }
            if (!value(depth + 1))
                return false;
            skipSpace();
            if (at(close))
                return ++p_, true;
            if (!at(','))
                return false;
            ++p_;
            skipSpace();
        }
    }
    bool digits()
    {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            ++p_;
        return p_ > start;
    }
    bool number()
    {
        if (at('-'))
            ++p_;
        if (at('0'))
            ++p_;
        else if (!digits())
            return false;
        if (at('.') && (++p_, !digits()))
            return false;
        if (at('e') || at('E')) {
            ++p_;
            if (at('+') || at('-'))
                ++p_;
            if (!digits())
                return false;
        }
        return true;
    }
    bool hex4(unsigned& unit)
    {
        if (end_ - p_ < 4)
            return false;
        unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            const int d = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
            if (d < 0)
                return false;
            unit = unit * 16 + unsigned(d);
        }
        return true;
    }
    bool string()
    {
        ++p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_++);
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (p_ == end_)
                return false;
            switch (*p_++) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': break;
            case 'u': {
                unsigned unit = 0;
                if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF))
                    return false;
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    unsigned low = 0;
                    if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                }
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    const char* p_;
    const char* end_;
};

std::expected<QJsonObject, DecodeError> parseObject(const QByteArray& json)
{
    if (!StrictSyntax(json).check())
        return std::unexpected(DecodeError{Kind::notJson, {}, QStringLiteral("not valid JSON")});
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return std::unexpected(DecodeError{Kind::notJson, {}, error.errorString()});
    if (!doc.isObject())
        return std::unexpected(DecodeError{Kind::wrongType, {}, QStringLiteral("expected an object")});
    return doc.object();
}

}  // namespace

QJsonObject encode(const ScanSample& sample)
{
    QJsonArray items;
    for (const HistoryItemMeasurement& m : sample.items) {
        QJsonArray issues;
        for (ScanIssueReason reason : m.issues)
            issues.append(rawText(reason));
        QJsonObject item;
        item.insert(u"itemID", m.itemID);
        item.insert(u"displayName", m.displayName);
        item.insert(u"observedBytes", QJsonValue(m.observedBytes));
        item.insert(u"issues", issues);
        items.append(item);
    }
    QJsonObject signature;
    signature.insert(u"scopeHash", sample.signature.scopeHash);
    signature.insert(u"semanticsHash", sample.signature.semanticsHash);
    signature.insert(u"environmentHash", sample.signature.environmentHash);

    QJsonObject o;
    o.insert(u"id", uuidValue(sample.id));
    o.insert(u"finishedAt", dateValue(sample.finishedAt));
    o.insert(u"observedBytes", QJsonValue(sample.observedBytes));
    o.insert(u"items", items);
    o.insert(u"signature", signature);
    o.insert(u"rulesVersion", sample.rulesVersion);
    if (sample.disk)
        o.insert(u"disk", encodeReading(*sample.disk));
    return o;
}

QJsonObject encode(const DiskSnapshot& snapshot)
{
    QJsonObject o;
    o.insert(u"id", uuidValue(snapshot.id));
    o.insert(u"capturedAt", dateValue(snapshot.capturedAt));
    o.insert(u"reading", encodeReading(snapshot.reading));
    return o;
}

QJsonObject encode(const CleanupEvent& event)
{
    QJsonObject o;
    o.insert(u"id", uuidValue(event.id));
    o.insert(u"finishedAt", dateValue(event.finishedAt));
    if (event.sourceScanID)
        o.insert(u"sourceScanID", uuidValue(*event.sourceScanID));
    o.insert(u"trigger", rawText(event.trigger));
    o.insert(u"processedBytes", QJsonValue(event.processedBytes));
    o.insert(u"succeededCount", QJsonValue(event.succeededCount));
    o.insert(u"failedCount", QJsonValue(event.failedCount));
    if (event.movedToTrashBytes)
        o.insert(u"movedToTrashBytes", QJsonValue(*event.movedToTrashBytes));
    if (event.permanentlyDeletedBytes)
        o.insert(u"permanentlyDeletedBytes", QJsonValue(*event.permanentlyDeletedBytes));
    if (event.successfulItemIDs)
        o.insert(u"successfulItemIDs", QJsonArray::fromStringList(*event.successfulItemIDs));
    if (event.volumeBefore)
        o.insert(u"volumeBefore", encodeReading(*event.volumeBefore));
    if (event.volumeAfter)
        o.insert(u"volumeAfter", encodeReading(*event.volumeAfter));
    return o;
}

std::expected<ScanSample, DecodeError> decodeScanSample(const QJsonValue& value)
{
    return decodeScanSampleAt(value, QStringLiteral("scan"));
}
std::expected<DiskSnapshot, DecodeError> decodeDiskSnapshot(const QJsonValue& value)
{
    return decodeDiskSnapshotAt(value, QStringLiteral("snapshot"));
}
std::expected<CleanupEvent, DecodeError> decodeCleanupEvent(const QJsonValue& value)
{
    return decodeCleanupEventAt(value, QStringLiteral("event"));
}

QByteArray encodePayload(const Payload& payload)
{
    QJsonArray scans;
    for (const ScanSample& s : payload.scans)
        scans.append(encode(s));
    QJsonArray snapshots;
    for (const DiskSnapshot& s : payload.dailyDiskSnapshots)
        snapshots.append(encode(s));
    QJsonArray events;
    for (const CleanupEvent& e : payload.cleanupEvents)
        events.append(encode(e));
    // QJsonObject keeps its keys sorted, so the compact output has every object's keys in ascending order.
    QJsonObject root;
    root.insert(u"schemaVersion", QJsonValue(schemaVersion));
    root.insert(u"scans", scans);
    root.insert(u"dailyDiskSnapshots", snapshots);
    root.insert(u"cleanupEvents", events);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

std::expected<qint64, DecodeError> decodeSchemaProbe(const QByteArray& json)
{
    auto root = parseObject(json);
    if (!root)
        return std::unexpected(root.error());
    Reader r(QJsonValue(*root), QStringLiteral("root"));
    const qint64 version = r.integer(QStringLiteral("schemaVersion"));
    return finish(r, version);
}

std::expected<Payload, DecodeError> decodePayload(const QByteArray& json)
{
    auto root = parseObject(json);
    if (!root)
        return std::unexpected(root.error());
    Reader r(QJsonValue(*root), QStringLiteral("root"));
    r.integer(QStringLiteral("schemaVersion"));
    const QJsonValue scans = r.required(QStringLiteral("scans"));
    const QJsonValue snapshots = r.required(QStringLiteral("dailyDiskSnapshots"));
    const QJsonValue events = r.required(QStringLiteral("cleanupEvents"));
    if (!r.ok())
        return std::unexpected(r.error());

    Payload payload;
    auto s = decodeList<ScanSample>(scans, QStringLiteral("scans"), decodeScanSampleAt);
    if (!s)
        return std::unexpected(s.error());
    auto d = decodeList<DiskSnapshot>(snapshots, QStringLiteral("dailyDiskSnapshots"), decodeDiskSnapshotAt);
    if (!d)
        return std::unexpected(d.error());
    auto e = decodeList<CleanupEvent>(events, QStringLiteral("cleanupEvents"), decodeCleanupEventAt);
    if (!e)
        return std::unexpected(e.error());
    payload.scans = std::move(*s);
    payload.dailyDiskSnapshots = std::move(*d);
    payload.cleanupEvents = std::move(*e);
    return payload;
}

}  // namespace HistoryJson
}  // namespace tarnwick
