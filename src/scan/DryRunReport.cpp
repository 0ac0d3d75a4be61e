#include "scan/DryRunReport.h"

#include "core/CompareVersions.h"
#include "platform/home/AppPaths.h"
#include "scan/RuleApplicability.h"
#include "scan/ScanPaths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cstdlib>

namespace tarnwick {

const QString& ReconcileEntry::note()
{
    static const QString text =
        QStringLiteral("按磁盘实际占用计量；APFS "
                       "克隆文件共享磁盘块，多个条目引用同一批块时总量可能偏高，实际释放量以清理后系统剩余空间为准。");
    return text;
}

ReconcileEntry ReconcileEntry::fromResult(const ScanEngine::ActionResult& result)
{
    ReconcileEntry entry;
    entry.actionId = result.id;
    entry.itemId = result.itemId;
    const QStringList parts = result.itemId.split(u'.', Qt::SkipEmptyParts);
    entry.categoryId = parts.isEmpty() ? QString() : parts.front();
    entry.matchedCount = result.matches.size();
    for (const ScanEngine::MatchedFile& match : result.matches) {
        entry.totalBytes += match.reclaimableBytes;
        entry.totalLogicalBytes += match.logicalBytes;
    }
    entry.totalMB = result.matches.isEmpty() ? 0.0 : double(entry.totalBytes) / 1'000'000.0;
    entry.measurementNote = note();
    return entry;
}

QJsonObject ReconcileEntry::toJson() const
{
    return QJsonObject{
        {QStringLiteral("actionId"), actionId},     {QStringLiteral("itemId"), itemId},
        {QStringLiteral("categoryId"), categoryId}, {QStringLiteral("matchedCount"), matchedCount},
        {QStringLiteral("totalBytes"), totalBytes}, {QStringLiteral("totalLogicalBytes"), totalLogicalBytes},
        {QStringLiteral("totalMB"), totalMB},       {QStringLiteral("measurementNote"), measurementNote},
    };
}

std::optional<ReconcileEntry> ReconcileEntry::fromJson(const QJsonObject& object)
{
    const auto text = [&object](const char* key) -> std::optional<QString> {
        const QJsonValue value = object.value(QLatin1String(key));
        return value.isString() ? std::optional(value.toString()) : std::nullopt;
    };
    const auto integer = [&object](const char* key) -> std::optional<qint64> {
        const QJsonValue value = object.value(QLatin1String(key));
        if (!value.isDouble())
            return std::nullopt;
        const qint64 number = value.toInteger();
        return QJsonValue(number) == value ? std::optional(number) : std::nullopt;
    };
    ReconcileEntry entry;
    const auto actionId = text("actionId"), itemId = text("itemId"), categoryId = text("categoryId"),
               note = text("measurementNote");
    const auto matched = integer("matchedCount"), bytes = integer("totalBytes"), logical = integer("totalLogicalBytes");
    const QJsonValue megabytes = object.value(QLatin1String("totalMB"));
    if (!actionId || !itemId || !categoryId || !note || !matched || !bytes || !logical || !megabytes.isDouble())
        return std::nullopt;
    entry.actionId = *actionId;
    entry.itemId = *itemId;
    entry.categoryId = *categoryId;
    entry.measurementNote = *note;
    entry.matchedCount = *matched;
    entry.totalBytes = *bytes;
    entry.totalLogicalBytes = *logical;
    entry.totalMB = megabytes.toDouble();
    return entry;
}

namespace {

QList<ReconcileEntry> entriesOf(const QList<ScanEngine::ActionResult>& results)
{
    QList<ReconcileEntry> entries;
    for (const ScanEngine::ActionResult& result : results)
        entries.append(ReconcileEntry::fromResult(result));
    return entries;
}

}  // namespace

QList<ReconcileEntry> ScanEngine::reconcile(const Plan& plan)
{
    return entriesOf(scanAll(plan));
}

QList<ReconcileEntry> ScanEngine::reconcile(const PlanSource& plan)
{
    return entriesOf(scanAll(plan));
}

ScanEngine::Plan DryRunReport::plan(const CleanupRuleSet& rules, const QString& osVersion, const QString& region,
                                    const InstalledApps& apps)
{
    ScanEngine::Plan planned;
    plan(rules, osVersion, region, apps, [&planned](ScanEngine::PlanEntry entry) { planned.append(std::move(entry)); });
    return planned;
}

void DryRunReport::plan(const CleanupRuleSet& rules, const QString& osVersion, const QString& region,
                        const InstalledApps& apps, const std::function<void(ScanEngine::PlanEntry)>& planned)
{
    // Resolved once: each item's paths would read the home's links again.
    const QString home = ScanPaths::canonicalFolder(AppPaths::homeFolder());
    for (const RuleCategory& category : rules.categories) {
        for (const RuleItem& item : category.items) {
            if (!isApplicable(item, osVersion, region, apps, home))
                continue;
            for (const RuleAction& action : item.actions) {
                if (action.minOS && compareVersions(*action.minOS, osVersion) > 0)
                    continue;
                if (action.maxOS && compareVersions(*action.maxOS, osVersion) < 0)
                    continue;
                planned({item, action});
            }
        }
    }
}

QByteArray DryRunReport::encode(const QList<ReconcileEntry>& entries)
{
    QJsonArray array;
    for (const ReconcileEntry& entry : entries)
        array.append(entry.toJson());
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

int DryRunReport::write(const CleanupRuleSet& rules, const QString& outputPath, const Environment& environment)
{
    const QString osVersion = osVersionString(*environment.platform);
    const QString region = environment.platform->regionCode();
    ScanEngine engine(rules, HomeDirectoryScope::current());
    // Each action scans from the moment it is planned, while the rest of the plan is worked out.
    const QList<ReconcileEntry> entries =
        engine.reconcile([&](const std::function<void(ScanEngine::PlanEntry)>& start) {
            plan(rules, osVersion, region, *environment.apps, start);
        });
    const QByteArray data = encode(entries);

    // The report is written plainly, replacing what is there.
    QFile file(outputPath);
    QString error;
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        error = file.errorString();
    else if (file.write(data) != data.size() || !file.flush())
        error = file.errorString();
    file.close();
    if (error.isEmpty() && file.error() != QFileDevice::NoError)
        error = file.errorString();

    if (!error.isEmpty()) {
        std::fputs((QStringLiteral("写出失败：") + error + u'\n').toUtf8().constData(), environment.err);
        std::fflush(environment.err);
        return 1;
    }
    const QString line = QStringLiteral("dry-run 报告已写出：") + outputPath + QStringLiteral("（") +
                         QString::number(entries.size()) + QStringLiteral(" 个 action）\n");
    std::fputs(line.toUtf8().constData(), environment.out);
    std::fflush(environment.out);
    return 0;
}

void runDryRunReport(const CleanupRuleSet& rules, const QString& outputPath, std::binary_semaphore& done)
{
    if (DryRunReport::write(rules, outputPath) != 0) {
        // The shell is blocked waiting for success; a failed report ends the process itself.
        std::fflush(stdout);
        std::_Exit(1);
    }
    done.release();
}

}  // namespace tarnwick
