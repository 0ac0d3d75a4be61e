// The operation log's file, loaded by the log at start, then trimmed by one more entry.
#include "FuzzSupport.h"
#include "core/OperationLog.h"

#include <QTimeZone>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    const QByteArray input = fuzz::bytes(data, size);
    for (const QByteArray& line : input.split('\n'))
        (void)OperationLogEntry::decode(line);

    const QString folder = fuzz::scratchFolder() + QStringLiteral("/log");
    QDir().mkpath(folder);
    fuzz::writeFile(folder + QStringLiteral("/operation-log.jsonl"), input);
    OperationLog log(folder, [] { return QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC); });
    (void)log.exportText();
    log.append(QStringLiteral("fuzz"), QStringLiteral("one more"));
    return 0;
}
