// A history file on disk, loaded by the store itself.
#include "FuzzSupport.h"
#include "history/HistoryStore.h"

#include <QTimeZone>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tarnwick;
    const QString path = fuzz::scratchFolder() + QStringLiteral("/history.json");
    fuzz::writeFile(path, fuzz::bytes(data, size));
    HistoryStore::Options options;
    options.now = [] { return QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC); };
    options.calendar = QTimeZone::utc();
    options.diskReading = [] { return std::optional<HistoryDiskReading>(); };
    options.log = [](const QString&, const QString&) {};
    HistoryStore store(path, options);
    (void)store.overview();
    (void)store.comparisonState();
    (void)store.allChanges();
    return 0;
}
