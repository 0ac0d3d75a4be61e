// Records numbered cleanup events into the given history file and kills itself at the named step
// ("created", "written" or "renamed") of the file write that records the event after the first <count>.
#include "history/HistoryFixtures.h"
#include "history/HistoryStore.h"
#include "platform/fs/AtomicWriter.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <string>

using namespace tarnwick;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    const std::string killStep = argv[2];
    const int killAfter = std::atoi(argv[3]);
    HistoryStore::Options options;
    options.now = [] { return test::historyEpoch().addDays(1); };
    options.log = [](const QString&, const QString&) {};
    HistoryStore store(QString::fromLocal8Bit(argv[1]), std::move(options));
    if (store.storageStatus() != HistoryStore::StorageStatus::ready)
        return 3;

    quint32 next = store.cleanupEvents().isEmpty() ? 0 : store.cleanupEvents().back().id.data1 + 1;
    for (int recorded = 0; recorded <= killAfter; ++recorded, ++next) {
        if (recorded == killAfter)
            AtomicWriter::stepHook = [&](const char* step) {
                if (killStep == step)
                    ::raise(SIGKILL);
            };
        CleanupEvent event = test::makeEvent(test::historyEpoch().addMSecs(next), test::numberedUuid(next));
        if (!store.recordCleanup(event))
            return 4;
    }
    return 5;  // the step never came
}
