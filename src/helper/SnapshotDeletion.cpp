#include "helper/SnapshotDeletion.h"

#include "helper/FdOps.h"
#include "helper/ToolRunner.h"
#include "helper/allowlist/HelperProtocol.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <limits>

namespace tarnwick::helper {
namespace {

std::optional<QString> strictUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool isAsciiDigits(QStringView text)
{
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

QString trimmed(const QString& text, QStringView characters)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && characters.contains(text.at(begin)))
        ++begin;
    while (end > begin && characters.contains(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

const QString kSnapperPrefix = QStringLiteral("snapper");

bool isAsciiAlphanumeric(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

bool isValidSnapperConfig(QStringView config)
{
    if (config.isEmpty() || config.size() > 64 || !isAsciiAlphanumeric(config.front()))
        return false;
    for (QChar c : config) {
        if (!isAsciiAlphanumeric(c) && c != u'_' && c != u'-' && c != u'.')
            return false;
    }
    return true;
}

// The tool's own words for a failed run, else its status.
QString snapperFailure(const ToolRun& run)
{
    const QString text = trimmed(strictUtf8(run.output).value_or(QString()), u" \t\r\n");
    if (!text.isEmpty())
        return text;
    return QStringLiteral("snapper exited with status ") + QString::number(run.status);
}

// The text of the JSON string token at `at` (its opening quote), with the reader past it; escapes resolved as
// the JSON reader resolves them.
QByteArray jsonString(const QByteArray& json, qsizetype& at)
{
    const qsizetype open = at++;
    bool escaped = false;
    while (at < json.size()) {
        const char c = json[at++];
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == '"')
            break;
    }
    const QByteArray raw = json.mid(open, at - open);
    if (!raw.contains('\\'))
        return raw.mid(1, raw.size() - 2);
    const QJsonDocument decoded = QJsonDocument::fromJson('[' + raw + ']');
    return decoded.isArray() ? decoded.array().first().toString().toUtf8() : QByteArray();
}

// Snapper writes its snapshot numbers in plain digits; the JSON reader would take "1e3" or "1000.0" for 1000
// just as well, so such a number is refused before the document is read.
bool hasPlainSnapshotNumbers(const QByteArray& json)
{
    QByteArray key;
    bool afterKey = false;
    for (qsizetype at = 0; at < json.size();) {
        const char c = json[at];
        if (c == '"') {
            const QByteArray text = jsonString(json, at);
            qsizetype next = at;
            while (next < json.size() &&
                   (json[next] == ' ' || json[next] == '\t' || json[next] == '\n' || json[next] == '\r'))
                ++next;
            afterKey = next < json.size() && json[next] == ':';
            key = afterKey ? text : QByteArray();
            at = afterKey ? next + 1 : at;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const qsizetype start = at;
            while (at < json.size() && QByteArrayView("+-.0123456789eE").contains(json[at]))
                ++at;
            const QByteArrayView number = QByteArrayView(json).sliced(start, at - start);
            const bool digits = std::all_of(number.begin(), number.end(), [](char d) { return d >= '0' && d <= '9'; });
            if (afterKey && (key == "number" || key == "pre-number") && !digits)
                return false;
            afterKey = false;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            afterKey = false;
        ++at;
    }
    return true;
}

std::expected<QJsonObject, QString> runSnapperJson(const QString& toolPath, const QStringList& arguments,
                                                   std::chrono::milliseconds timeout)
{
    const auto run = runTool(
        toolPath,
        QStringList{QStringLiteral("--no-dbus"), QStringLiteral("--utc"), QStringLiteral("--jsonout")} + arguments,
        ToolStderr::IntoOutput, timeout);
    if (!run)
        return std::unexpected(errnoDescription(run.error()));
    if (run->status != 0)
        return std::unexpected(snapperFailure(*run));
    return readSnapperJson(run->output);
}

}  // namespace

std::expected<QJsonObject, QString> readSnapperJson(const QByteArray& output)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(output, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::unexpected(QStringLiteral("snapper printed no listing"));
    if (!hasPlainSnapshotNumbers(output))
        return std::unexpected(QStringLiteral("snapper printed a snapshot number that is not in digits"));
    return document.object();
}

QStringList snapperConfigs(const QJsonObject& listing)
{
    QStringList configs;
    for (const QJsonValue& entry : listing.value(QLatin1String("configs")).toArray()) {
        const QString config = entry.toObject().value(QLatin1String("config")).toString();
        if (isValidSnapperConfig(config) && !configs.contains(config) && configs.size() < kMaxSnapperConfigs)
            configs.append(config);
    }
    return configs;
}

QList<SnapperSnapshot> snapperSnapshots(const QString& config, const QJsonObject& listing, qsizetype room)
{
    QList<SnapperSnapshot> snapshots;
    for (const QJsonValue& value : listing.value(config).toArray()) {
        const QJsonObject snapshot = value.toObject();
        const QJsonValue number = snapshot.value(QLatin1String("number"));
        QDateTime date = QDateTime::fromString(snapshot.value(QLatin1String("date")).toString(),
                                               QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        date.setTimeSpec(Qt::UTC);
        if (!number.isDouble() || !date.isValid())
            continue;
        const QString name = QStringLiteral("snapper:%1:%2").arg(config).arg(number.toInteger(0));
        if (!isValidSnapperSnapshotName(name))
            continue;
        if (snapshots.size() >= room)
            break;
        snapshots.append({name, date.toString(Qt::ISODate), snapshot.value(QLatin1String("description")).toString()});
    }
    return snapshots;
}

bool isValidSnapperSnapshotName(const QString& name)
{
    const QStringList parts = name.split(u':', Qt::KeepEmptyParts);
    if (parts.size() != 3 || parts[0] != kSnapperPrefix || !isValidSnapperConfig(parts[1]))
        return false;
    const QString& number = parts[2];
    if (number.isEmpty() || number.size() > 10 || number.front() == u'0' || !isAsciiDigits(number))
        return false;
    return number.toULongLong() <= std::numeric_limits<quint32>::max();
}

SnapperListing listSnapperSnapshots(const QString& toolPath, std::chrono::milliseconds timeout)
{
    SnapperListing listing;
    const auto configs = runSnapperJson(toolPath, {QStringLiteral("list-configs")}, timeout);
    if (!configs) {
        listing.failures.insert(QString(), configs.error());
        return listing;
    }
    listing.configs = snapperConfigs(*configs);
    for (const QString& config : listing.configs) {
        const auto snapshots = runSnapperJson(
            toolPath, {QStringLiteral("-c"), config, QStringLiteral("list"), QStringLiteral("--disable-used-space")},
            timeout);
        if (!snapshots) {
            listing.failures.insert(config, snapshots.error());
            continue;
        }
        listing.snapshots += snapperSnapshots(config, *snapshots, kMaxSnapperSnapshots - listing.snapshots.size());
    }
    return listing;
}

QJsonValue snapperListingReplyJson(const SnapperListing& listing)
{
    QJsonObject dates, descriptions, failures;
    for (const SnapperSnapshot& snapshot : listing.snapshots) {
        dates.insert(snapshot.name, snapshot.date);
        descriptions.insert(snapshot.name, ipcBoundedReplyText(snapshot.description));
    }
    for (auto it = listing.failures.begin(); it != listing.failures.end(); ++it)
        failures.insert(it.key(), ipcBoundedReplyText(it.value()));
    return QJsonObject{{QLatin1String(HelperProtocol::kConfigsKey), QJsonArray::fromStringList(listing.configs)},
                       {QLatin1String(HelperProtocol::kSnapshotsKey), dates},
                       {QLatin1String(HelperProtocol::kDescriptionsKey), descriptions},
                       {QLatin1String(HelperProtocol::kFailuresKey), failures}};
}

std::optional<QString> deleteSnapperSnapshot(const QString& toolPath, const QString& name,
                                             std::chrono::milliseconds timeout)
{
    const QStringList parts = name.split(u':');
    const auto run = runTool(
        toolPath, {QStringLiteral("--no-dbus"), QStringLiteral("-c"), parts[1], QStringLiteral("delete"), parts[2]},
        ToolStderr::IntoOutput, timeout);
    if (!run)
        return errnoDescription(run.error());
    if (run->status == 0)
        return std::nullopt;
    return snapperFailure(*run);
}

bool isValidSnapshotName(const QString& name)
{
    if (!name.startsWith(QLatin1String("com.apple.TimeMachine.")) || !name.endsWith(QLatin1String(".local")))
        return false;
    if (name.contains(u'/') || name.contains(QChar(u'\0')))
        return false;
    const QStringList parts = name.split(u'.', Qt::KeepEmptyParts);
    if (parts.size() != 5 || parts[0] != QLatin1String("com") || parts[1] != QLatin1String("apple") ||
        parts[2] != QLatin1String("TimeMachine") || parts[4] != QLatin1String("local"))
        return false;
    const QStringList date = parts[3].split(u'-', Qt::KeepEmptyParts);
    static const qsizetype widths[] = {4, 2, 2, 6};
    if (date.size() != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (date[i].size() != widths[i] || !isAsciiDigits(date[i]))
            return false;
    }
    return true;
}

std::optional<QString> runTmutil(const QString& toolPath, const QStringList& arguments,
                                 std::chrono::milliseconds timeout)
{
    const auto run = runTool(toolPath, arguments, ToolStderr::Discard, timeout);
    if (!run || run->status != 0)
        return std::nullopt;
    return strictUtf8(run->output);
}

QStringList listLocalSnapshotNames(const QString& toolPath, std::chrono::milliseconds timeout)
{
    const auto output = runTmutil(toolPath, {QStringLiteral("listlocalsnapshots"), QStringLiteral("/")}, timeout);
    QStringList names;
    if (!output)
        return names;
    for (const QString& line : output->split(u'\n', Qt::SkipEmptyParts)) {
        const QString name = trimmed(line, u" \t");
        if (isValidSnapshotName(name))
            names.append(name);
    }
    return names;
}

std::optional<QString> deleteLocalSnapshot(const QString& toolPath, const QString& name,
                                           std::chrono::milliseconds timeout)
{
    const auto run = runTool(toolPath, {QStringLiteral("deletelocalsnapshots"), name}, ToolStderr::IntoOutput, timeout);
    if (!run)
        return errnoDescription(run.error());
    if (run->status == 0)
        return std::nullopt;
    const QString text = trimmed(strictUtf8(run->output).value_or(QString()), u" \t\r\n");
    if (!text.isEmpty())
        return text;
    return QLatin1String(HelperProtocol::kTmutilExitedWithStatus) + QString::number(run->status);
}

BatchResult deleteLocalSnapshots(const QStringList& names, const HelperContext& context)
{
    BatchResult result;
    const QStringList listed = listLocalSnapshotNames(context.tmutilPath, context.snapshotListTimeout);
    QSet<QString> existing(listed.begin(), listed.end());
    // Snapper's own listing, once per request like the other tool's; only snapshots it lists now are deleted.
    for (const SnapperSnapshot& snapshot :
         listSnapperSnapshots(context.snapperPath, context.snapshotListTimeout).snapshots)
        existing.insert(snapshot.name);
    for (const QString& name : names) {
        const bool snapper = isValidSnapperSnapshotName(name);
        if (!snapper && !isValidSnapshotName(name)) {
            context.log.error("拒绝非法快照名: %{public}s", {name});
            result.failures.insert(name, QLatin1String(HelperProtocol::kInvalidSnapshotName));
            continue;
        }
        if (!existing.contains(name)) {
            result.failures.insert(name, QLatin1String(HelperProtocol::kSnapshotNotFound));
            continue;
        }
        const auto failure = snapper ? deleteSnapperSnapshot(context.snapperPath, name, context.snapshotDeleteTimeout)
                                     : deleteLocalSnapshot(context.tmutilPath, name, context.snapshotDeleteTimeout);
        if (failure) {
            context.log.error("删除快照失败: %{public}s（%{public}s）", {name, *failure});
            result.failures.insert(name, *failure);
        } else {
            context.log.notice("已删除快照: %{public}s", {name});
            result.deleted.append(name);
        }
    }
    return result;
}

}  // namespace tarnwick::helper
