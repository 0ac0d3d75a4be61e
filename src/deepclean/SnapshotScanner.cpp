#include "deepclean/SnapshotScanner.h"

#include "core/OutsideWords.h"
#include "platform/system/ChildProcess.h"
#include "platform/data/Format.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tarnwick::SnapshotScanner {
namespace {

QStringView trimBlanks(QStringView line)
{
    qsizetype begin = 0;
    qsizetype end = line.size();
    while (begin < end && (line[begin] == u' ' || line[begin] == u'\t'))
        ++begin;
    while (end > begin && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    return line.sliced(begin, end - begin);
}

void sortByDate(QList<LocalSnapshot>& snapshots)
{
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const LocalSnapshot& a, const LocalSnapshot& b) { return a.date < b.date; });
}

bool isExecutable(const QString& path)
{
    return ::access(QFile::encodeName(path).constData(), X_OK) == 0;
}

// "snapper:<configuration>:<number>" with a configuration that can be a file name and a number of ASCII digits;
// the helper checks the whole form again before anything is deleted.
bool isSnapperName(const QString& name)
{
    static const QRegularExpression pattern(
        QStringLiteral("^snapper:[A-Za-z0-9][A-Za-z0-9_.-]{0,63}:[1-9][0-9]{0,9}$"));
    return pattern.match(name).hasMatch();
}

}  // namespace

QList<LocalSnapshot> parse(const QString& text)
{
    // Digits are ASCII only: a date in another script's digits is no snapshot name.
    static const QRegularExpression pattern(
        QStringLiteral("^com\\.apple\\.TimeMachine\\.([0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6})\\.local$"));
    QList<LocalSnapshot> found;
    for (QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
        const QStringView trimmed = trimBlanks(line);
        const auto match = pattern.match(trimmed);
        if (!match.hasMatch())
            continue;
        const QDateTime date = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd-HHmmss"));
        if (!date.isValid())
            continue;
        found.append({trimmed.toString(), date, {}});
    }
    sortByDate(found);
    return found;
}

Listing listLocalSnapshots(std::chrono::milliseconds timeout, const QString& tool)
{
    ChildProcess::Options options;
    options.timeout = timeout;
    options.maxOutputBytes = maxOutputBytes;
    options.environment = {QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LC_ALL=C")};
    const auto run = ChildProcess::run(tool, {QStringLiteral("listlocalsnapshots"), QStringLiteral("/")}, options);
    if (!run) {
        // A missing tool is said in the UI language; other launch errors in the system's words.
        if (run.error() == ENOENT)
            return {{}, std::nullopt, {{Problem::Kind::toolMissing, tool, {}}}};
        return {{}, tool + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(run.error())), {}};
    }

    QByteArray output = run->output;
    // A cut-off flood ends in a partial line, which is no name.
    if (run->outputTruncated)
        output.truncate(output.lastIndexOf('\n') + 1);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(output);
    if (decoder.hasError())
        text.clear();
    Listing listing{parse(text), std::nullopt, {}};
    const int status = run->signal != 0 ? run->signal : run->exitStatus;
    if (status != 0 && listing.snapshots.isEmpty())
        listing.error = QStringLiteral("tmutil exited with status %1").arg(status);
    return listing;
}

Listing parseSnapperListing(const QJsonObject& reply)
{
    Listing listing;
    const QJsonObject dates = reply.value(QLatin1String("snapshots")).toObject();
    const QJsonObject descriptions = reply.value(QLatin1String("descriptions")).toObject();
    for (auto it = dates.begin(); it != dates.end(); ++it) {
        const QDateTime date = QDateTime::fromString(it.value().toString(), Qt::ISODate);
        if (!isSnapperName(it.key()) || !date.isValid())
            continue;
        listing.snapshots.append(
            {it.key(), date.toLocalTime(), escapedDescription(descriptions.value(it.key()).toString())});
    }
    sortByDate(listing.snapshots);
    const QJsonObject failures = reply.value(QLatin1String("failures")).toObject();
    for (auto it = failures.begin(); it != failures.end(); ++it) {
        if (it.key().isEmpty())
            listing.problems.append({Problem::Kind::listing, {}, it.value().toString()});
        else
            listing.problems.append({Problem::Kind::configuration, it.key(), it.value().toString()});
    }
    if (failures.isEmpty() && reply.value(QLatin1String("configs")).toArray().isEmpty())
        listing.problems.append({Problem::Kind::noConfiguration, {}, {}});
    return listing;
}

QString escapedDescription(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n')
            shown += QStringLiteral("\\n");
        else if (u == u'\t')
            shown += QStringLiteral("\\t");
        else if (u == u'\r')
            shown += QStringLiteral("\\r");
        else if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            shown += QStringLiteral("\\x") + QString::number(u, 16).toUpper().rightJustified(2, u'0');
        else if (u == 0x061C || u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) ||
                 (u >= 0x2066 && u <= 0x2069) || u == 0x2028 || u == 0x2029)
            shown += QStringLiteral("\\u") + QString::number(u, 16).toUpper().rightJustified(4, u'0');
        else
            shown += c;
    }
    return shown;
}

std::optional<QMap<QString, QString>> parseSnapperConfigs(const QByteArray& output)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(output, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    QMap<QString, QString> configs;
    for (const QJsonValue& entry : document.object().value(QLatin1String("configs")).toArray()) {
        const QJsonObject config = entry.toObject();
        configs.insert(config.value(QLatin1String("config")).toString(),
                       config.value(QLatin1String("subvolume")).toString());
    }
    return configs;
}

std::optional<QMap<QString, QString>> snapperSubvolumes(std::chrono::milliseconds timeout, const QString& tool)
{
    ChildProcess::Options options;
    options.timeout = timeout;
    options.maxOutputBytes = maxOutputBytes;
    options.environment = {QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LC_ALL=C")};
    const auto run = ChildProcess::run(
        tool, {QStringLiteral("--no-dbus"), QStringLiteral("--jsonout"), QStringLiteral("list-configs")}, options);
    if (!run || run->timedOut || run->signal != 0 || run->exitStatus != 0)
        return std::nullopt;
    return parseSnapperConfigs(run->output);
}

std::optional<QStringList> volumesOf(const QStringList& names, std::chrono::milliseconds timeout,
                                     const QString& snapper)
{
    QStringList folders;
    std::optional<QMap<QString, QString>> subvolumes;
    for (const QString& name : names) {
        QString folder;
        if (isSnapperName(name)) {
            if (!subvolumes && !(subvolumes = snapperSubvolumes(timeout, snapper)))
                return std::nullopt;
            folder = subvolumes->value(name.section(u':', 1, 1));
        } else if (!parse(name).isEmpty()) {
            folder = QStringLiteral("/");  // tmutil lists the start-up volume's
        }
        if (!folder.startsWith(u'/'))
            return std::nullopt;
        if (!folders.contains(folder))
            folders << folder;
    }
    return folders;
}

bool isTimeMachine(const QString& tool)
{
    return isExecutable(tool);
}

Listing listOnThisSystem(std::chrono::milliseconds timeout, const Sources& sources)
{
    if (isExecutable(sources.tmutil))
        return listLocalSnapshots(timeout, sources.tmutil);
    if (!isExecutable(sources.snapper))
        return {{}, std::nullopt, {{Problem::Kind::toolMissing, sources.snapper, {}}}};
    if (const auto configs = snapperSubvolumes(timeout, sources.snapper); configs && configs->isEmpty())
        return {{}, std::nullopt, {{Problem::Kind::noConfiguration, {}, {}}}};
    if (sources.helperEnabled && !sources.helperEnabled())
        return {{}, std::nullopt, {{Problem::Kind::helperRequired, {}, {}}}};
    if (!sources.helperListing)
        return {{}, std::nullopt, {{Problem::Kind::helperRequired, {}, {}}}};
    const auto reply = sources.helperListing();
    if (!reply)
        return {{}, std::nullopt, {{Problem::Kind::listing, {}, reply.error()}}};
    return parseSnapperListing(*reply);
}

std::optional<QString> errorText(const Listing& listing, const LanguageStore::Table& texts)
{
    if (listing.error)
        return OutsideWords::said(*listing.error, texts);
    QStringList lines;
    for (const Problem& problem : listing.problems) {
        switch (problem.kind) {
        case Problem::Kind::toolMissing:
            lines << formatLocalized(texts.text(QStringLiteral("snapshot.toolMissing")), {problem.subject});
            break;
        case Problem::Kind::helperRequired: lines << texts.text(QStringLiteral("snapshot.listHelperRequired")); break;
        case Problem::Kind::noConfiguration: lines << texts.text(QStringLiteral("snapshot.noConfiguration")); break;
        case Problem::Kind::configuration:
            lines << formatLocalized(texts.text(QStringLiteral("snapshot.configurationFailed")),
                                     {problem.subject, OutsideWords::said(problem.detail, texts)});
            break;
        case Problem::Kind::listing:
            lines << formatLocalized(texts.text(QStringLiteral("snapshot.listingFailed")),
                                     {OutsideWords::said(problem.detail, texts)});
            break;
        }
    }
    if (lines.isEmpty())
        return std::nullopt;
    return lines.join(u'\n');
}

}  // namespace tarnwick::SnapshotScanner
