// Records numbered cleanup events into the given history file as fast as it can, until it is killed.
// Writes "ready\n" to standard output once the file is loaded, so the killer knows the loop has begun.
#include "history/HistoryFixtures.h"
#include "history/HistoryStore.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

using namespace tarnwick;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return 2;
    HistoryStore::Options options;
    options.now = [] { return test::historyEpoch().addDays(1); };
    options.log = [](const QString&, const QString&) {};
    HistoryStore store(QString::fromLocal8Bit(argv[1]), std::move(options));
    if (store.storageStatus() != HistoryStore::StorageStatus::ready)
        return 3;

    quint32 next = store.cleanupEvents().isEmpty() ? 0 : store.cleanupEvents().back().id.data1 + 1;
    ::write(STDOUT_FILENO, "ready\n", 6);
    for (;; ++next) {
        CleanupEvent event = test::makeEvent(test::historyEpoch().addMSecs(next), test::numberedUuid(next));
        if (!store.recordCleanup(event))
            return 4;
    }
}
