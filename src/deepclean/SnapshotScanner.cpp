#include "deepclean/SnapshotScanner.h"

#include "platform/ChildProcess.h"

#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>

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
        found.append({trimmed.toString(), date});
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const LocalSnapshot& a, const LocalSnapshot& b) { return a.date < b.date; });
    return found;
}

Listing listLocalSnapshots(std::chrono::milliseconds timeout, const QString& tool)
{
    ChildProcess::Options options;
    options.timeout = timeout;
    options.maxOutputBytes = maxOutputBytes;
    options.environment = {QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("LC_ALL=C")};
    const auto run = ChildProcess::run(tool, {QStringLiteral("listlocalsnapshots"), QStringLiteral("/")}, options);
    if (!run)
        return {{}, tool + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(run.error()))};

    QByteArray output = run->output;
    // A cut-off flood ends in a partial line, which is no name.
    if (run->outputTruncated)
        output.truncate(output.lastIndexOf('\n') + 1);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(output);
    if (decoder.hasError())
        text.clear();
    Listing listing{parse(text), std::nullopt};
    const int status = run->signal != 0 ? run->signal : run->exitStatus;
    if (status != 0 && listing.snapshots.isEmpty())
        listing.error = QStringLiteral("tmutil exited with status %1").arg(status);
    return listing;
}

}  // namespace tarnwick::SnapshotScanner
