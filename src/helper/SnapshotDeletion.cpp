#include "helper/SnapshotDeletion.h"

#include "helper/FdOps.h"
#include "helper/ToolRunner.h"
#include "helper/allowlist/HelperProtocol.h"

#include <QSet>
#include <QStringDecoder>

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

}  // namespace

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
    const QSet<QString> existing(listed.begin(), listed.end());
    for (const QString& name : names) {
        if (!isValidSnapshotName(name)) {
            context.log.error("拒绝非法快照名: %{public}s", {name});
            result.failures.insert(name, QLatin1String(HelperProtocol::kInvalidSnapshotName));
            continue;
        }
        if (!existing.contains(name)) {
            result.failures.insert(name, QLatin1String(HelperProtocol::kSnapshotNotFound));
            continue;
        }
        if (const auto failure = deleteLocalSnapshot(context.tmutilPath, name, context.snapshotDeleteTimeout)) {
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
